/*
 * Builds the release settings from compile-time definitions. In automation builds, non-empty
 * environment variables override the base and the key, and loopback http is allowed.
 */
#include "server/sidecar_update/release.hpp"

#include <cstdlib>

#ifndef QV_RELEASE_BASE
#define QV_RELEASE_BASE ""
#endif
#ifndef QV_RELEASE_PUBKEY
#define QV_RELEASE_PUBKEY ""
#endif

namespace qv::app {

ReleaseSettings release_settings() {
    ReleaseSettings s{QV_RELEASE_BASE, QV_RELEASE_PUBKEY, false};
#ifdef QV_AUTOMATION
    if (const char* base = std::getenv("QUORVANE_TEST_RELEASE_BASE"); base && *base) s.base = base;
    if (const char* key = std::getenv("QUORVANE_TEST_RELEASE_PUBKEY"); key && *key) s.public_key = key;
    s.allow_loopback_http = true;
#endif
    while (!s.base.empty() && s.base.back() == '/') s.base.pop_back();
    return s;
}

}  // namespace qv::app
