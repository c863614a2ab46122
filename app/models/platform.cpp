/*
 * Builds the interface's Platform from a PlatformRaw taken by value, moving its strings and
 * dropping the times and login path.
 */
#include "models/platform.hpp"

#include <utility>

namespace qv::app {

Platform Platform::from(PlatformRaw raw) {
    return Platform{raw.id,
                    std::move(raw.name),
                    std::move(raw.plat_type),
                    std::move(raw.icon),
                    raw.status,
                    raw.article,
                    raw.graph_text,
                    raw.video};
}

}  // namespace qv::app
