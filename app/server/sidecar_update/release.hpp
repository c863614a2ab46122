#pragma once

// Where releases come from and the key that signs them. Both are build settings; automation
// builds may point them at a loopback server for tests (QUORVANE_TEST_RELEASE_BASE,
// QUORVANE_TEST_RELEASE_PUBKEY) and only they accept plain http, and only to loopback.

#include <string>

namespace qv::app {

struct ReleaseSettings {
    std::string base;        // no trailing slash
    std::string public_key;  // base64 of a minisign public-key file; empty: none configured
    bool allow_loopback_http = false;

    std::string app_endpoint() const { return base + "/latest/latest.json"; }
    std::string sidecar_manifest_base() const { return base + "/backend/latest"; }
    std::string pandoc_release_base() const { return base + "/pandoc"; }
};

// The settings of this build, with the automation overrides read at each call.
ReleaseSettings release_settings();

}  // namespace qv::app
