/*
 * Implements a small text-template language: Template::parse turns text into a tree of literal,
 * print, if and range nodes, and execute walks that tree against a Value, appending to one output
 * string. An action holds only "." or ".Name", optionally after if or range, or the word end;
 * anything else is a parse error. Value's truthy, field, as_list and print decide how conditions,
 * lookups, ranges and printing behave. render runs parse then execute under the template name "p"
 * and prefixes each error with the phase that failed.
 */
#include "prompt/engine.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>

namespace qv::kb::prompt {

// False only for the empty variant, false, zero, the empty string and an empty list; a time or a
// record counts as true even when the record has no fields.
bool Value::truthy() const {
    struct Visit {
        bool operator()(std::monostate) const { return false; }
        bool operator()(bool b) const { return b; }
        bool operator()(std::int64_t i) const { return i != 0; }
        bool operator()(double d) const { return d != 0; }
        bool operator()(const std::string& s) const { return !s.empty(); }
        bool operator()(const Time&) const { return true; }
        bool operator()(const std::shared_ptr<const List>& l) const { return !l->empty(); }
        bool operator()(const std::shared_ptr<const Record>&) const { return true; }
    };
    return std::visit(Visit{}, v_);
}

// Linear scan in stored order, so when a key repeats the first pair wins; a value that is not a
// record yields nullptr, which lookup reports as "can't evaluate field".
const Value* Value::field(std::string_view name) const {
    const auto* rec = std::get_if<std::shared_ptr<const Record>>(&v_);
    if (rec == nullptr) return nullptr;
    for (const auto& [key, value] : **rec) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Anything but a list gives nullptr, which a range block turns into an error.
const Value::List* Value::as_list() const {
    const auto* list = std::get_if<std::shared_ptr<const List>>(&v_);
    return list != nullptr ? list->get() : nullptr;
}

namespace {

// Shortest text that reads back as the same double; exponent form below 1e-4 and from 1e6 on.
void print_double(double d, std::string& out) {
    if (std::isnan(d)) return out.append("NaN"), void();
    if (std::isinf(d)) return out.append(d > 0 ? "+Inf" : "-Inf"), void();
    char buf[64];
    // Scientific form gives the shortest round-trip digits and exposes the exponent: 1234567.0 has
    // exponent 6 and prints "1.234567e+06", while 0.00012 has exponent -4 and is reprinted in
    // fixed form.
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
    // The text after 'e' includes its sign, e.g. "-04", which stoi reads as -4.
    const int exp = std::stoi(std::string(s.substr(s.find('e') + 1)));
    if (exp < -4 || exp >= 6) return out.append(s), void();
    // Fixed form without a precision also uses the shortest round-trip digits, so 2.5 prints "2.5"
    // and 3.0 prints "3".
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, fixed.ptr);
}

void print_time(const Time& t, std::string& out) {
    using namespace std::chrono;
    // Adding the offset and then formatting with gmtime_r prints the wall-clock time of that
    // offset rather than of the process's time zone.
    const auto local = t.instant + seconds(t.offset_seconds);
    const auto secs = floor<seconds>(local);
    const auto frac = duration_cast<nanoseconds>(local - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    out += fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        // Nine digits with trailing zeros stripped: 500 ms prints ".5", and a whole second prints
        // no fraction because frac is 0.
        std::string digits = fmt::format("{:09}", frac);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    const int off = t.offset_seconds;
    // Offsets print as sign plus hhmm from whole minutes, e.g. -19800 s gives abs_min 330 and
    // "-0530"; leftover seconds are dropped.
    const int abs_min = std::abs(off) / 60;
    const std::string numeric = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
    out += ' ';
    out += numeric;
    out += ' ';
    // An empty zone name repeats the numeric offset in its place.
    out += t.zone.empty() ? numeric : t.zone;
}

}  // namespace

// Lists print their items space-separated in brackets; records print only their values, without
// keys, so a record a=1, b="x" prints "{1 x}"; the empty variant prints nothing.
void Value::print(std::string& out) const {
    struct Visit {
        std::string& out;
        void operator()(std::monostate) const {}
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::int64_t i) const { out += std::to_string(i); }
        void operator()(double d) const { print_double(d, out); }
        void operator()(const std::string& s) const { out += s; }
        void operator()(const Time& t) const { print_time(t, out); }
        void operator()(const std::shared_ptr<const List>& l) const {
            out += '[';
            for (std::size_t i = 0; i < l->size(); ++i) {
                if (i != 0) out += ' ';
                (*l)[i].print(out);
            }
            out += ']';
        }
        void operator()(const std::shared_ptr<const Record>& r) const {
            out += '{';
            for (std::size_t i = 0; i < r->size(); ++i) {
                if (i != 0) out += ' ';
                (*r)[i].second.print(out);
            }
            out += '}';
        }
    };
    std::visit(Visit{out}, v_);
}

// One piece of a parsed template. `field` is empty for `.` itself.
struct Template::Node {
    // root is the default kind, and parse uses it to mean no if or range keyword was seen before
    // settling on print.
    enum class Kind { root, text, print, if_block, range_block } kind = Kind::root;
    std::string text;   // kind text
    std::string field;  // print, if, range
    int line = 1;
    // Only root, if and range nodes ever receive children.
    std::vector<Node> children;
};

// Defined here, where Node is complete, so the owning pointer to the root node can be moved and
// destroyed.
Template::Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

namespace {

// ASCII letters and underscore only; a digit may follow but not start a name.
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// An all-blank string yields an empty view, which callers treat as a missing value.
std::string_view trim_blanks(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// "." -> "", ".Name" -> "Name"; nullopt for anything else.
std::optional<std::string> parse_operand(std::string_view s) {
    if (s == ".") return std::string();
    // A dotted chain such as ".A.B" fails because '.' is not an identifier character.
    if (s.size() < 2 || s[0] != '.' || !is_ident_start(s[1])) return std::nullopt;
    for (char c : s.substr(1)) {
        if (!is_ident(c)) return std::nullopt;
    }
    return std::string(s.substr(1));
}

// Turns a stored field back into its source form for error messages: "" gives "." and "Title"
// gives ".Title".
std::string operand_text(const std::string& field) { return field.empty() ? "." : "." + field; }

}  // namespace

std::expected<Template, std::string> Template::parse(std::string_view name, std::string_view text) {
    Template t;
    t.name_ = std::string(name);
    t.root_ = std::make_unique<Node>();
    // Stack of blocks being filled, with the root at the bottom. Pointers stay valid because a
    // parent gains no new children while a child block above it is open.
    std::vector<Node*> open{t.root_.get()};
    // Counts newlines in literals and action bodies so that each error names the line where its
    // action starts.
    int line = 1;
    auto error = [&](int at, std::string_view msg) {
        return std::unexpected(fmt::format("template: {}:{}: {}", name, at, msg));
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = text.find("{{", pos);
        const auto literal = text.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
        if (!literal.empty()) {
            Node n;
            n.kind = Node::Kind::text;
            n.text = std::string(literal);
            n.line = line;
            open.back()->children.push_back(std::move(n));
            for (char c : literal) line += c == '\n';
        }
        if (start == std::string_view::npos) break;
        // The search for "}}" starts after the opening braces, so "{{}}" yields an empty action,
        // reported as a missing value.
        const auto close = text.find("}}", start + 2);
        if (close == std::string_view::npos) return error(line, "unclosed action");
        const std::string_view raw = text.substr(start + 2, close - start - 2);
        const int action_line = line;
        for (char c : raw) line += c == '\n';
        pos = close + 2;

        // No "-" trim markers exist here: "{{- .X}}" fails as an unsupported action.
        const std::string_view action = trim_blanks(raw);
        if (action.empty()) return error(action_line, "missing value for command");
        // Only an exact "end" after trimming closes a block; a stray one at the root is an error.
        if (action == "end") {
            if (open.size() == 1) return error(action_line, "unexpected {{end}}");
            open.pop_back();
            continue;
        }
        Node n;
        n.line = action_line;
        std::string_view operand = action;
        // "if.Title" is read as if with operand ".Title", while "iffy" matches no keyword and then
        // fails as an unsupported action.
        for (const auto& [word, kind] : {std::pair{std::string_view("if"), Node::Kind::if_block},
                                         std::pair{std::string_view("range"), Node::Kind::range_block}}) {
            // As the template language reads a keyword: ended by white space (line breaks too) or
            // directly by the operand's dot.
            if (action.starts_with(word) &&
                (action.size() == word.size() || std::string_view(" \t\r\n.").find(action[word.size()]) !=
                                                     std::string_view::npos)) {
                n.kind = kind;
                operand = trim_blanks(action.substr(word.size()));
                if (operand.empty()) return error(action_line, fmt::format("missing value for {}", word));
            }
        }
        if (n.kind == Node::Kind::root) n.kind = Node::Kind::print;
        auto field = parse_operand(operand);
        // Doubled braces in the format string print literal braces, so the message reads like
        // "unsupported action {{x y}}".
        if (!field) return error(action_line, fmt::format("unsupported action {{{{{}}}}}", action));
        n.field = std::move(*field);
        // open counts the root plus the open blocks, so once kMaxBlockDepth blocks are open a
        // further if or range is refused; print actions are never limited.
        if (n.kind != Node::Kind::print && open.size() > kMaxBlockDepth) {
            return error(action_line, fmt::format("blocks nested deeper than {}", kMaxBlockDepth));
        }
        Node& added = open.back()->children.emplace_back(std::move(n));
        if (added.kind != Node::Kind::print) open.push_back(&added);
    }
    // An unclosed block is reported with the line of the innermost block still open.
    if (open.size() > 1) return error(line, fmt::format("unexpected EOF: {{{{end}}}} missing for the block of line {}",
                                                        open.back()->line));
    return t;
}

namespace {

struct Executor {
    const std::string& name;
    std::string out;

    // Fields resolve only against the current dot, never an outer one, so inside a range the
    // fields of the outer data cannot be reached.
    std::expected<const Value*, std::string> lookup(const Template::Node& n, const Value& dot) const {
        if (n.field.empty()) return &dot;
        if (const Value* v = dot.field(n.field)) return v;
        return std::unexpected(fmt::format("template: {}:{}: executing \"{}\" at <{}>: can't evaluate field {}", name,
                                           n.line, name, operand_text(n.field), n.field));
    }

    std::expected<void, std::string> run(const std::vector<Template::Node>& nodes, const Value& dot) {
        using Kind = Template::Node::Kind;
        for (const auto& n : nodes) {
            if (n.kind == Kind::text) {
                out += n.text;
                continue;
            }
            auto v = lookup(n, dot);
            if (!v) return std::unexpected(v.error());
            if (n.kind == Kind::print) {
                (*v)->print(out);
            } else if (n.kind == Kind::if_block) {
                // The if body runs with the same dot; the block has no else branch.
                if ((*v)->truthy()) {
                    if (auto r = run(n.children, dot); !r) return r;
                }
            } else {
                // A null value skips the range silently, whereas any other value that is not a
                // list is an error.
                if ((*v)->is_null()) continue;
                const Value::List* items = (*v)->as_list();
                if (items == nullptr) {
                    return std::unexpected(fmt::format("template: {}:{}: range can't iterate over {}", name, n.line,
                                                       operand_text(n.field)));
                }
                // Each item becomes the dot for the block's children, so ".Title" inside the range
                // reads the item's field.
                for (const Value& item : *items) {
                    if (auto r = run(n.children, item); !r) return r;
                }
            }
        }
        return {};
    }
};

}  // namespace

std::expected<std::string, std::string> Template::execute(const Value& data) const {
    Executor ex{name_, {}};
    // A failed run drops the partly written output and returns only the message.
    if (auto r = ex.run(root_->children, data); !r) return std::unexpected(r.error());
    return std::move(ex.out);
}

// Parsing on every call uses the fixed name "p", so messages read like "parse: template: p:3:
// unclosed action".
Result<std::string> render(std::string_view text, const Value& data) {
    auto tpl = Template::parse("p", text);
    if (!tpl) return fail("parse: " + tpl.error());
    auto out = tpl->execute(data);
    if (!out) return fail("execute: " + out.error());
    return std::move(*out);
}

}  // namespace qv::kb::prompt
