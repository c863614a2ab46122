#pragma once

namespace qv::kb {

// The whole service: start-up, serving, shutdown. Returns the process exit status.
int run(int argc, char** argv);
// The version text fixed when the executable is built.
const char* version();

}  // namespace qv::kb
