/*
 * Checks a command call's JSON argument object against the command's row and turns it into an Args
 * whose accessors read each value back. take_args scans the object once, keeping the raw text of
 * each key's first value and a reason when a key named by the row repeats. Then, in row order, it
 * checks each argument's text with the reader for its kind, a registered record check or a shape
 * test, and stores the text. Reader messages lose their position and have their range wording
 * rephrased before they become an ArgError. The accessors reparse the stored text on demand and
 * throw std::logic_error when a body asks for a key or a kind its row does not give.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <cctype>

namespace qv::app {
namespace {

// Reader messages end in " at line L column C". An argument's value is cut out of the argument
// object, so a position inside that cut would point nowhere the caller can see: leave it out.
std::string without_position(std::string message) {
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string::npos) return message;
    // 9 is the length of " at line ".
    std::size_t i = at + 9;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i])) != 0) ++i;
        return i > start;
    };
    if (!digits() || message.compare(i, 8, " column ") != 0) return message;
    // 8 is the length of " column ".
    i += 8;
    if (!digits() || i != message.size()) return message;
    message.resize(at);
    return message;
}

// The reader words an integer outside its type as "integer `N` out of range, expected T"; an
// argument's reason for it is "invalid value: integer `N`, expected T", as the other refusals of
// a value are worded.
std::string as_invalid_value(std::string reason) {
    static constexpr std::string_view kOpen = "integer `";
    static constexpr std::string_view kRange = "` out of range, expected ";
    // Example: "integer `300` out of range, expected T" becomes "invalid value: integer `300`,
    // expected T". substr(0, close + 1) keeps the closing backtick, and the tail after kRange is
    // kept as it is.
    if (!reason.starts_with(kOpen)) return reason;
    const std::size_t close = reason.find(kRange, kOpen.size());
    if (close == std::string::npos) return reason;
    return "invalid value: " + reason.substr(0, close + 1) + ", expected " + reason.substr(close + kRange.size());
}

template <class T>
std::optional<std::string> check_as(std::string_view text, bool list) {
    // The value is read into a scratch T that is thrown away, and the reader is then ended with
    // finish(). Any ReadFailure's text becomes the reason, and nullopt means the text passed.
    json::Reader r(text);
    try {
        T value{};
        // In list form each element is read into the same scratch value in turn, and the first
        // element that fails ends the check.
        if (list) {
            r.begin_array();
            bool first = true;
            while (r.next_element(first)) json::Codec<T>::read(r, value);
        } else {
            json::Codec<T>::read(r, value);
        }
        r.finish();
    } catch (const json::ReadFailure& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// A record whose area registered no check: an object, or the array form records also accept.
std::optional<std::string> check_record_shape(std::string_view text, bool list, std::string_view name) {
    // The expected wording names the record, so a record Input that fails is reported against
    // "struct Input".
    const std::string expected = "struct " + std::string(name);
    json::Reader r(text);
    auto one = [&] {
        const auto t = r.peek();
        // Only an object or an array is accepted, and a string, number, bool or null fails with
        // the record's name. skip_value then passes over the value without checking its members.
        if (t != json::Reader::Token::Object && t != json::Reader::Token::Array) r.fail_invalid_type(expected);
        r.skip_value();
    };
    try {
        if (list) {
            r.begin_array();
            bool first = true;
            while (r.next_element(first)) one();
        } else {
            one();
        }
        r.finish();
    } catch (const json::ReadFailure& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// A kind the switch does not handle reaches the final nullopt and so counts as passing.
std::optional<std::string> check(const ArgType& type, std::string_view text, const RecordChecks* records) {
    switch (type.kind) {
        case ArgKind::Text:
            return check_as<std::string>(text, type.list);
        case ArgKind::Bool:
            return check_as<bool>(text, type.list);
        case ArgKind::Int64:
            return check_as<std::int64_t>(text, type.list);
        case ArgKind::UInt64:
            return check_as<std::uint64_t>(text, type.list);
        case ArgKind::Int32:
            return check_as<std::int32_t>(text, type.list);
        case ArgKind::UInt32:
            return check_as<std::uint32_t>(text, type.list);
        case ArgKind::UInt16:
            return check_as<std::uint16_t>(text, type.list);
        case ArgKind::UInt8:
            return check_as<std::uint8_t>(text, type.list);
        case ArgKind::Json:
            return check_as<nlohmann::json>(text, type.list);
        case ArgKind::Record:
            // A check registered under the record's name takes precedence. With records null or no
            // entry for the name, only the object or array shape is tested.
            if (records != nullptr) {
                if (const auto* c = records->find(type.record)) return (*c)(text, type.list);
            }
            return check_record_shape(text, type.list, type.record);
    }
    return std::nullopt;
}

// text is a view into the caller's argument text, so it is valid only during take_args, which
// copies it into the Args before returning.
struct Member {
    std::string_view text;
    std::optional<std::string> duplicate;  // the reason, when a named key came twice
};

}  // namespace

std::string ArgError::message() const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

void RecordChecks::add(std::string_view record, Check check) {
    // insert_or_assign means a second add for the same record name replaces the earlier check.
    checks_.insert_or_assign(std::string(record), std::move(check));
}

const RecordChecks::Check* RecordChecks::find(std::string_view record) const {
    const auto it = checks_.find(record);
    // The pointer points into the map, so it should not be kept across a later add for the same
    // name, which replaces what it points at.
    return it == checks_.end() ? nullptr : &it->second;
}

const Args::Value* Args::find(std::string_view key) const {
    // A linear scan over values_. take_args stores one entry per row argument, so null here means
    // the key is not in the row at all.
    for (const auto& v : values_) {
        if (v.key == key) return &v;
    }
    return nullptr;
}

bool Args::has(std::string_view key) const {
    const Value* v = find(key);
    // A stored text of exactly "null" also counts as not given. A Json-kind argument whose check
    // accepts null is stored that way with absent false.
    return v != nullptr && !v->absent && v->text != "null";
}

nlohmann::json Args::json(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) unknown(key);
    // path_as_text throws, so an argument that names a file can be read only through the path
    // accessors.
    if (v->file_path) path_as_text(key);
    // Unlike get, an absent argument gives JSON null instead of throwing.
    if (v->absent) return nullptr;
    return parse<nlohmann::json>(key, v->text);
}

std::string_view Args::raw(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) unknown(key);
    if (v->file_path) path_as_text(key);
    // An empty view stands for absent. A present view points into this Args and lives only as long
    // as it does.
    return v->absent ? std::string_view{} : std::string_view(v->text);
}

FilePath Args::path(std::string_view key) const {
    auto p = optional_path(key);
    // An absent path read as required throws std::logic_error through missing.
    if (!p) missing(key);
    return std::move(*p);
}

std::optional<FilePath> Args::optional_path(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) unknown(key);
    // The counterpart of path_as_text: a non-file argument read as a path is refused.
    if (!v->file_path) throw std::logic_error(fmt::format("command {}: argument {} names no file", command_, key));
    if (v->absent) return std::nullopt;
    // The stored JSON string is parsed to its text before it is wrapped in a FilePath.
    return FilePath{parse<std::string>(key, v->text)};
}

std::vector<FilePath> Args::paths(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) unknown(key);
    if (!v->file_path) throw std::logic_error(fmt::format("command {}: argument {} names no file", command_, key));
    // The list is required: an absent list throws rather than giving an empty vector.
    if (v->absent) missing(key);
    std::vector<FilePath> out;
    // Each parsed string is moved into its own FilePath, keeping the order of the list.
    for (std::string& text : parse<std::vector<std::string>>(key, v->text)) out.push_back(FilePath{std::move(text)});
    return out;
}

void Args::path_as_text(std::string_view key) const {
    throw std::logic_error(fmt::format("command {}: path argument {} read as text", command_, key));
}

void Args::missing(std::string_view key) const {
    // A key that is not in the row is reported as unknown instead, so the two mistakes get
    // different messages.
    if (find(key) == nullptr) unknown(key);
    throw std::logic_error(fmt::format("command {}: optional argument {} read as required", command_, key));
}

void Args::unknown(std::string_view key) const {
    throw std::logic_error(fmt::format("command {} has no argument {}", command_, key));
}

void Args::mismatch(std::string_view key, const std::string& reason) const {
    throw std::logic_error(fmt::format("command {}: argument {} read as another type: {}", command_, key, reason));
}

std::expected<Args, ArgError> take_args(const CommandDescriptor& command, std::string_view args_json,
                                        const RecordChecks* records) {
    // The keys of the argument object, each with its first value. A text that is not an object has
    // no keys; one that is not JSON fails the first argument taken.
    std::map<std::string, Member, std::less<>> members;
    // unreadable holds the reader's failure. It is reported only when the first row argument is
    // taken, so a command whose row has no arguments accepts any text.
    std::optional<std::string> unreadable;
    if (!command.args.empty()) {
        json::Reader r(args_json);
        try {
            if (r.peek() == json::Reader::Token::Object) {
                r.begin_object();
                bool first = true;
                std::string_view key;
                while (r.next_member(first, key)) {
                    std::string k(key);
                    // peek is called before position(), so start marks the value itself and the
                    // kept text is exactly its JSON. For example, {"pid": 3} keeps "3".
                    r.peek();
                    const char* start = r.position();
                    auto [it, fresh] = members.try_emplace(k);
                    // A repeat is flagged only for keys the row names, and only once. Repeats of
                    // other keys are ignored.
                    if (!fresh && command.find_arg(k) != nullptr && !it->second.duplicate) {
                        it->second.duplicate = "duplicate field `" + k + "`";
                    }
                    r.skip_value();
                    // Only a fresh entry records its text, so a later repeat never replaces the
                    // first value's text.
                    if (fresh) it->second.text = std::string_view(start, static_cast<std::size_t>(r.position() - start));
                }
            } else {
                // A value that is not an object is skipped whole and leaves members empty. Every
                // required argument then fails as missing; for example, "[1]" for a command
                // needing pid fails with "command ... missing required key pid".
                r.skip_value();
            }
            r.finish();
        } catch (const json::ReadFailure& e) {
            unreadable = e.what();
        }
    }

    Args out;
    out.command_ = std::string(command.name);
    for (const ArgSpec& arg : command.args) {
        auto fail = [&](std::string reason) {
            return std::unexpected(ArgError{std::string(arg.key), std::string(command.name), std::move(reason)});
        };
        // The unreadable case returns on the first row argument, before any key is looked up.
        if (unreadable) return fail(without_position(*unreadable));
        // Each Value starts absent, so an optional key that is missing, an optional null, and an
        // argument with arg.hint whose value failed all end stored as absent.
        Args::Value value{std::string(arg.key), {}, true, arg.type.file_path};
        const auto it = members.find(arg.key);
        if (it == members.end()) {
            if (!arg.optional) {
                return fail(fmt::format("command {} missing required key {}", command.name, arg.key));
            }
        } else if (it->second.duplicate) {
            // With arg.hint set, a repeated key is not refused and the argument stays absent; the
            // same holds below for a value that fails its check.
            if (!arg.hint) return fail(*it->second.duplicate);
        } else if (it->second.text == "null" && arg.optional) {
            // absent
        } else {
            // The check's reason first loses its position, then has any range wording rephrased by
            // as_invalid_value.
            if (auto reason = check(arg.type, it->second.text, records)) {
                if (!arg.hint) return fail(as_invalid_value(without_position(*reason)));
            } else {
                value.text = std::string(it->second.text);
                value.absent = false;
            }
        }
        // Every row argument gets an entry, absent ones included, so find returns null only for
        // keys outside the row.
        out.values_.push_back(std::move(value));
    }
    return out;
}

}  // namespace qv::app
