#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/text.hpp"

namespace qv::shell {

using Json = nlohmann::json;

// Who made an IPC call: the web view and window it came from and the page's address.
struct CallerContext {
    std::string window_label;
    std::string webview_label;
    std::string url;     // the committed address of the calling page
    bool local = false;  // a page of the embedded interface as the shell serves it
};

// A command answers a JSON value, carried as the text written for it so the page reads its members
// in that order, or an error text, which the page sees as a rejected promise.
using CommandResult = std::expected<json::Text, std::string>;
using CommandHandler = std::function<CommandResult(const Json& args, const CallerContext& caller)>;

}  // namespace qv::shell
