#pragma once

namespace qv::kb {

// The whole service: start-up, serving, shutdown. Returns the process exit status.
int run(int argc, char** argv);
// Keeps the search's large read buffers in a few shared heaps instead of mapping each afresh; the
// service sets it first thing, and so does a benchmark that serves the routes in its own process.
void keep_search_buffers_in_shared_heaps();
// The version text fixed when the executable is built.
const char* version();

}  // namespace qv::kb
