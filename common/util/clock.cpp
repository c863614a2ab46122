/*
 * Gives one process-wide SystemClock, built on first use.
 */
#include "util/clock.hpp"

namespace qv {

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace qv
