#pragma once

// The account commands: listing, browser login, back-end pages, deleting, fingerprint, remark,
// order, proxy binding and the X and YouTube OAuth authorisation.

#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "models/account.hpp"
#include "server/client.hpp"
#include "shell/plugins/opener.hpp"

namespace qv::app {

class CommandRegistry;

// What every X authorisation address begins with: "https://" and X's API host.
inline constexpr std::string_view kXApiPrefix = "https://api.x.com";

// Asks the daemon for an authorisation address and opens it in the desktop's browser. Only http
// and https addresses are opened. With `x_prefix`, an address without it fails afterwards with the
// configuration hint (it has been opened by then).
AppResult<void> open_auth_url(const DaemonClient& daemon, shell::Opener& opener, std::string_view route,
                              const OAuthUrlBody& body, std::string_view no_data,
                              std::optional<std::string_view> x_prefix);

// Installs the account, OAuth, remark, order and proxy-binding commands; `opener` must outlive the
// registry.
void install_account_commands(CommandRegistry& registry, shell::Opener& opener);

}  // namespace qv::app
