/*
 * Builds the default proxy-check address as a string and the settings record with watching on.
 */
#include "models/user.hpp"

namespace qv::app {

std::string default_proxy_check_addr() { return std::string(kDefaultProxyCheckAddr); }

UserSysSettings UserSysSettings::default_record() {
    UserSysSettings s;
    s.watch_enable = true;
    return s;
}

}  // namespace qv::app
