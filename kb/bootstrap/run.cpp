#include "bootstrap/run.hpp"

namespace qv::kb {

int run(int /*argc*/, char** /*argv*/) {
    return 0;
}

}  // namespace qv::kb
