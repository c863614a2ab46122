#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.hpp"

namespace qv::kb::prompt {

// A point in time as templates print it: "2025-03-01 08:15:30.5 +0000 UTC".
struct Time {
    std::chrono::sys_time<std::chrono::nanoseconds> instant;
    int offset_seconds = 0;  // east of UTC
    std::string zone;        // abbreviation; empty prints the numeric offset again

    static Time utc(std::chrono::sys_time<std::chrono::nanoseconds> t) { return Time{t, 0, "UTC"}; }
};

// The data a template is rendered with. Records keep their fields in declaration order; a field a
// template names that the record lacks is an error of execution, not empty output.
class Value {
public:
    using List = std::vector<Value>;
    using Field = std::pair<std::string, Value>;
    using Record = std::vector<Field>;

    Value() = default;  // null: an absent optional
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : v_(i) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Time t) : v_(std::move(t)) {}
    Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}

    static Value record(Record fields) {
        Value v;
        v.v_ = std::make_shared<const Record>(std::move(fields));
        return v;
    }
    static Value list(List items) { return Value(std::move(items)); }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    // The truth of `if`: false, 0, "", an empty list and null are empty; a record never is.
    bool truthy() const;
    // nullptr when this is not a record or it has no such field.
    const Value* field(std::string_view name) const;
    bool is_record() const { return std::holds_alternative<std::shared_ptr<const Record>>(v_); }
    const List* as_list() const;
    // How `{{.X}}` prints the value.
    void print(std::string& out) const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Time, std::shared_ptr<const List>,
                 std::shared_ptr<const Record>>
        v_;
};

// A parsed template. The language: text copied as is; `{{.Field}}` and `{{.}}`; `{{if X}}`…`{{end}}`
// and `{{range X}}`…`{{end}}` where X is `.Field` or `.`. Anything else between braces is a syntax
// error, so a template that parses renders the same text everywhere.
class Template {
public:
    // Blocks run and are freed by recursion, so a template may nest only this deep: a deeper one
    // would end the process on every use.
    static constexpr std::size_t kMaxBlockDepth = 100;

    struct Node;

    // `name` only labels messages ("template: check:3: unexpected EOF").
    static std::expected<Template, std::string> parse(std::string_view name, std::string_view text);
    std::expected<std::string, std::string> execute(const Value& data) const;

    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;
    ~Template();

private:
    Template();
    std::string name_;
    std::unique_ptr<Node> root_;
};

// Parses anew and executes: "parse: …" or "execute: …" on failure.
Result<std::string> render(std::string_view text, const Value& data);

}  // namespace qv::kb::prompt
