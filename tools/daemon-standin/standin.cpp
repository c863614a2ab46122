#include "standin.hpp"

namespace qv::standin {

int run(int /*argc*/, char** /*argv*/) {
    return 0;
}

}  // namespace qv::standin
