/*
 * Builds the interface's PlatSet from the daemon's PlatSetRaw, moving values out of the by-value
 * argument and lifting the nested platform's name and icon.
 */
#include "models/plat_set.hpp"

#include <utility>

namespace qv::app {

PlatSet PlatSet::from(PlatSetRaw raw) {
    // Braces fill PlatSet in its own member order, not PlatSetRaw's.
    PlatSet out{raw.id,
                std::move(raw.name),
                std::move(raw.description),
                raw.default_,
                raw.enable,
                std::move(raw.setting),
                raw.platform_id,
                std::nullopt,
                std::nullopt,
                std::move(raw.created_at),
                std::move(raw.updated_at)};
    if (raw.platform) {
        out.platform_name = std::move(raw.platform->name);
        out.platform_icon = std::move(raw.platform->icon);
    }
    return out;
}

}  // namespace qv::app
