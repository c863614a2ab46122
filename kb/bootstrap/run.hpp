#pragma once

namespace qv::kb {

// The whole service: start-up, serving, shutdown. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace qv::kb
