#pragma once

namespace qv::standin {

// The stand-in automation daemon. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace qv::standin
