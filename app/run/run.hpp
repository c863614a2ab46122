#pragma once

namespace qv::app {

// The whole application: start-up, event loop, exit. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace qv::app
