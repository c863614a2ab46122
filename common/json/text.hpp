#pragma once

// A JSON value carried as the text that was written for it, so that the members of a record reach
// their reader in the order they were written (a codec's field table, or an ordered_json as built).
// Converting from nlohmann::json keeps that type's ascending key order: use it for free values only.
//
//     json::Text a = json::Text::from_written(json::write(record));  // declaration order
//     json::Text b = nlohmann::ordered_json{{"z", 1}, {"a", 2}};       // {"z":1,"a":2}
//     json::Text c = nlohmann::json{{"z", 1}, {"a", 2}};               // {"a":2,"z":1}

#include <concepts>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>

#include "json/writer.hpp"

namespace qv::json {

template <class J>
concept NlohmannValue = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

class Text {
  public:
    // null
    Text() = default;

    // A template so that a braced list never picks this type: `{{"k", v}}` stays a nlohmann::json
    // object wherever an overload takes one.
    template <NlohmannValue J>
    Text(const J& value) {  // NOLINT(google-explicit-constructor): results and payloads convert implicitly
        Writer w;
        w.value(value);
        text_ = w.take();
    }

    // Scalars, strings, nullptr and the like, as nlohmann::json takes them.
    template <class V>
        requires(!NlohmannValue<V> && !std::same_as<V, Text> && std::constructible_from<nlohmann::json, const V&>)
    Text(const V& value) : Text(nlohmann::json(value)) {}  // NOLINT(google-explicit-constructor)

    // Text a JSON writer produced. Not checked: never pass text that came from outside.
    static Text from_written(std::string text) {
        Text t;
        t.text_ = std::move(text);
        return t;
    }

    const std::string& str() const { return text_; }
    std::string take() && { return std::move(text_); }

    // The value for reading (keys sorted) or for comparing key order (ordered).
    nlohmann::json parse() const { return nlohmann::json::parse(text_); }
    nlohmann::ordered_json parse_ordered() const { return nlohmann::ordered_json::parse(text_); }

    friend bool operator==(const Text& a, const Text& b) { return a.text_ == b.text_; }
    // Same value, whatever the order of members: for checks that are not about order.
    friend bool operator==(const Text& a, const nlohmann::json& b) { return a.parse() == b; }
    friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.text_; }

  private:
    std::string text_ = "null";
};

}  // namespace qv::json
