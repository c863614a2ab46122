#include "core/run.hpp"

namespace qv::app {

int run(int /*argc*/, char** /*argv*/) {
    return 0;
}

}  // namespace qv::app
