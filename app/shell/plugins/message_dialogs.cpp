/*
 * Turns the dialog plug-in's message, ask and confirm calls into a MessageDialog and shows it
 * through a DialogPort. labels_of supplies each command's name, button keys and default labels.
 * Parsing checks the arguments, and run_message blocks its calling thread on a promise until the
 * port reports which button was pressed.
 */
#include "shell/plugins/message_dialogs.hpp"

#include <future>
#include <memory>

#include "config/app_config.hpp"
#include "shell/args.hpp"

namespace qv::shell {

namespace {

struct Labels {
    const char* name;
    const char* accept_key;
    const char* accept_default;
    const char* decline_key;  // nullptr: one button only
    const char* decline_default;
};

// Message has a single button; ask and confirm add a second one, and the label keys and defaults
// differ per command.
Labels labels_of(MessageCommand command) {
    switch (command) {
        case MessageCommand::Ask: return {"ask", "yesButtonLabel", "是", "noButtonLabel", "否"};
        case MessageCommand::Confirm: return {"confirm", "okButtonLabel", "确定", "cancelButtonLabel", "取消"};
        case MessageCommand::Message: break;
    }
    return {"message", "okButtonLabel", "确定", nullptr, nullptr};
}

// A missing kind or "info" gives Info; any other text throws an error that names the command and
// the bad value.
MessageDialog::Kind kind_of(const Args& a, std::string_view command) {
    const auto kind = a.optional<std::string>("kind");
    if (!kind || *kind == "info") return MessageDialog::Kind::Info;
    if (*kind == "warning") return MessageDialog::Kind::Warning;
    if (*kind == "error") return MessageDialog::Kind::Error;
    throw InvalidArgs(fmt::format("invalid args `kind` for command `{}`: unknown variant `{}`, expected one of "
                                  "`info`, `warning`, `error`",
                                  command, *kind));
}

// An empty label would leave a button nobody can read; it falls back like a missing one.
std::string label(const Args& a, const char* key, const char* fallback) {
    auto text = a.optional<std::string>(key);
    return text && !text->empty() ? *text : std::string(fallback);
}

CommandResult run_message(DialogPort& port, MessageCommand command, const Json& args, const CallerContext& caller) {
    const MessageDialog dialog = parse_message_dialog_args(command, args, caller.window_label);
    // The callback holds its own reference to the promise, so the promise stays valid wherever the
    // port stores the callback and calls it.
    auto answer = std::make_shared<std::promise<bool>>();
    auto accepted = answer->get_future();
    port.show_message(dialog, [answer](bool a) { answer->set_value(a); });
    const bool yes = accepted.get();
    // Message answers null whichever way the box closed; ask and confirm return the pressed button
    // as a boolean.
    if (command == MessageCommand::Message) return Json(nullptr);
    return Json(yes);
}

}  // namespace

MessageDialog parse_message_dialog_args(MessageCommand command, const Json& args, std::string_view caller) {
    const Labels l = labels_of(command);
    const Args a(l.name, args);
    MessageDialog d;
    d.message = a.required<std::string>("message");
    // The title defaults to the product-name constant, and the parent is the calling window's
    // label.
    d.title = a.optional<std::string>("title").value_or(std::string(config::kProductName));
    d.kind = kind_of(a, l.name);
    d.button = label(a, l.accept_key, l.accept_default);
    if (l.decline_key != nullptr) d.cancel_button = label(a, l.decline_key, l.decline_default);
    d.parent = std::string(caller);
    return d;
}

void register_message_dialog_commands(CommandRegistry& plugins, DialogPort& port) {
    // The port is captured by reference, so it must outlive the registry's commands.
    for (const auto command : {MessageCommand::Message, MessageCommand::Ask, MessageCommand::Confirm}) {
        plugins.add(std::string("plugin:dialog|") + labels_of(command).name,
                    [&port, command](const Json& args, const CallerContext& caller) {
                        return run_message(port, command, args, caller);
                    }, Lane::LocalWork);
    }
}

}  // namespace qv::shell
