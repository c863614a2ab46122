/*
 * Turns a page's IPC message text into JSON and routes each call to a handler, sending back
 * exactly one reply object per call. parse_ipc_message rewrites unpaired surrogate escapes before
 * parsing. dispatch checks the message's shape, then checks plug-in names against the access
 * tables and app names against the caller's locality. run then picks a lane and either calls the
 * handler in place or submits it to the worker pool. Results, returned errors and thrown
 * exceptions all leave through ok or error, and the dispatcher holds only references to the
 * tables, registries and pool, so those must outlive it.
 */
#include "shell/dispatcher.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "shell/acl.hpp"
#include "shell/args.hpp"

namespace qv::shell {

std::string origin_of(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    const auto end = url.find_first_of("/?#", sep + 3);
    return std::string(url.substr(0, end));
}

namespace {

// Reads exactly four hex digits of either case starting at `at`, or nothing when fewer than four
// characters remain or one is not hex. For "00e9" the value is 14*16+9 = 233.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// A UTF-16 high surrogate opens a pair and must be followed by a low one; a low one on its own is
// just as unpaired.
bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

// Copies the text while tracking string state by toggling on each quote. An escaped quote is
// copied with its backslash as two characters, so it never reaches the toggle. Every replacement
// has the same length as what it replaces, so the reserve covers the whole output.
Json parse_ipc_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') in_string = !in_string;
        // Outside strings, for any character other than a backslash, and for a backslash that ends
        // the text, the character goes through unchanged.
        if (!in_string || c != '\\' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        const auto unit = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
        if (!unit) {  // any other escape, kept whole so an escaped quote or backslash stays one
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        // hex4 succeeding at i+2 guarantees i+6 is within the text, so this substr cannot throw. A
        // high unit followed by an escaped low unit is a proper pair, and its 12 characters are
        // kept as they are.
        if (is_high_surrogate(*unit) && text.substr(i + 6, 2) == "\\u") {
            if (const auto low = hex4(text, i + 8); low && is_low_surrogate(*low)) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        out.append(is_high_surrogate(*unit) || is_low_surrogate(*unit) ? "\\ufffd" : text.substr(i, 6));
        i += 6;
    }
    // With no callback and exceptions off, text that is not JSON yields a discarded value instead
    // of throwing.
    return Json::parse(out, nullptr, false);
}

Dispatcher::Dispatcher(const config::AccessTables& tables, const CommandRegistry& app_commands,
                       const CommandRegistry& plugin_commands, WorkerPool& pool)
    : tables_(tables), app_(app_commands), plugins_(plugin_commands), pool_(pool) {}

// The result goes as text: a script-message reply turned into a JS object does not keep key order.
Json Dispatcher::ok(json::Text value) { return Json{{"ok", true}, {"json", std::move(value).take()}}; }

Json Dispatcher::error(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

void Dispatcher::dispatch(const Json& message, const CallerContext& caller, Reply reply) const {
    // args may be missing or null and then become an empty object; any other type is passed on to
    // the handler as given.
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        reply(error("invalid IPC message: expected {cmd, args}"));
        return;
    }
    const std::string name = message["cmd"].get<std::string>();
    Json args = message.contains("args") ? message["args"] : Json::object();
    if (args.is_null()) args = Json::object();

    if (name.starts_with("plugin:")) {
        // The ACL is checked before the lookup, so a name that is not admitted gets "not allowed"
        // whether or not a plug-in implements it.
        if (admitted_entries(tables_, name, caller).empty()) {
            reply(error(fmt::format("Command {} not allowed by ACL", name)));
            return;
        }
        auto entry = plugins_.find(name);
        if (!entry) {
            reply(error(fmt::format("Command {} not implemented", name)));
            return;
        }
        run(*entry, name, std::move(args), caller, std::move(reply));
        return;
    }

    // App commands are refused to non-local callers; the error names only the caller's origin, not
    // its full address.
    if (!caller.local) {
        reply(error(fmt::format("Command {} not allowed from origin {}", name, origin_of(caller.url))));
        return;
    }
    auto entry = app_.find(name);
    if (!entry) {
        reply(error(fmt::format("Command {} not found", name)));
        return;
    }
    run(*entry, name, std::move(args), caller, std::move(reply));
}

void Dispatcher::run(const CommandRegistry::Entry& entry, const std::string& name, Json args,
                     const CallerContext& caller, Reply reply) const {
    // A synchronous entry always takes the Quick lane; otherwise the entry picks the lane from the
    // call's arguments.
    const Lane lane = entry.synchronous ? Lane::Quick : entry.lane_for(args);
    // The body captures its own copies of handler, name, args, caller and reply, so it stays
    // usable after dispatch returns and can run on a worker thread.
    auto body = [handler = entry.handler, name, args = std::move(args), caller, reply]() {
        Json out;
        try {
            CommandResult result = handler(args, caller);
            // A value becomes {ok:true}, a returned error becomes {ok:false} with its text.
            // InvalidArgs text is passed bare, while other std::exception messages are prefixed
            // with the command's name.
            out = result ? ok(std::move(*result)) : error(std::move(result.error()));
        } catch (const InvalidArgs& e) {
            out = error(e.what());
        } catch (const std::exception& e) {
            out = error(fmt::format("command {} failed: {}", name, e.what()));
        }
        reply(std::move(out));
    };
    // Synchronous commands run on the caller's thread and reply before dispatch returns.
    if (entry.synchronous) {
        body();
        return;
    }
    // When the pool refuses the task, the body never runs and the refusal is the only reply.
    if (!pool_.submit(body, lane))
        reply(error(fmt::format("command {} refused: the application is exiting", name)));
}

}  // namespace qv::shell
