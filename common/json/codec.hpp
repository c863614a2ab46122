#pragma once

// Typed JSON records, declared once and read and written from the same table.
//
//     struct SecureInfo { std::string open_id; bool logged = false; };
//     struct Settings   { bool watch = false; std::int32_t interval = 30; std::optional<std::string> note;
//                         std::vector<std::string> tags; };
//
//     template <> struct qv::json::Record<SecureInfo> {
//         static constexpr std::string_view name = "SecureInfo";   // "struct SecureInfo" in messages
//         static inline const auto fields = std::tuple{
//             required("openID", &SecureInfo::open_id),
//             required("logged", &SecureInfo::logged),
//         };
//     };
//     template <> struct qv::json::Record<Settings> {
//         static constexpr std::string_view name = "Settings";
//         static inline const auto fields = std::tuple{
//             defaulted("watchEnable", &Settings::watch),           // missing: false; null: an error
//             defaulted("watchInterval", &Settings::interval, 30),  // missing: 30
//             optional("note", &Settings::note).when_present(),     // missing or null: absent; left
//                                                                   // out when absent, even in results
//             defaulted("tags", &Settings::tags).when_not_empty(),  // left out when empty, even in results
//         };
//     };
//
//     qv::json::Result<Settings> s = qv::json::read<Settings>(text);                  // daemon, IPC, files
//     auto body = qv::json::read<Settings>(text, {.policy = qv::json::Policy::Lenient});  // service bodies
//     std::string out = qv::json::write(*s);                                 // keys in declaration order
//     std::string req = qv::json::write(*s, {.mode = qv::json::WriteMode::Body});  // absent keys left out
//
// Value types: bool, every integer width (a JSON integer within range; no fraction, no exponent),
// double, std::string, std::optional<T>, std::vector<T>, std::map<std::string, T> (free keys, the last
// repeated key wins), nlohmann::json (any value; repeated keys: the last wins), records, and status
// enums declared through `EnumNames` (unknown names read as the fallback).
//
// Strict records: keys matched exactly; unknown keys skipped; a listed key given twice fails before
// its value is read ("duplicate field `k`"); a missing required key fails ("missing field `k`", the
// first in declaration order); a record may arrive as an array of its values in declaration order
// (a missing trailing value is taken only by defaulted fields, else "invalid length n, expected
// struct X with m elements"; a value too many is the trailing-characters error).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qv::json {

template <class T, class = void>
struct Codec;  // static void read(Reader&, T&); static void write(Writer&, const T&)

// Specialise with `name` and `fields` (see the top of this file).
template <class T>
struct Record;

// Specialise for a status enum:
//     static constexpr std::string_view name = "IdentityStatus";
//     static constexpr std::array<std::pair<E, std::string_view>, N> names = {...};
//     static constexpr E fallback = E::Unknown;
template <class E>
struct EnumNames;

enum class Presence { Required, Optional, Defaulted };

struct NoDefault {};

template <class C, class M, class D = NoDefault>
struct Field {
    using Class = C;
    using Member = M;
    std::string_view key;
    M C::*member;
    Presence presence;
    D default_value{};
    bool only_when_present = false;
    bool null_is_default = false;
    bool only_when_not_empty = false;

    // Left out of results too when absent.
    constexpr Field when_present() const {
        Field f = *this;
        f.only_when_present = true;
        return f;
    }
    // Left out of results when empty (an empty text or list) or absent.
    constexpr Field when_not_empty() const {
        Field f = *this;
        f.only_when_not_empty = true;
        return f;
    }
    // A defaulted field that also takes null as "use the default".
    constexpr Field or_null() const {
        Field f = *this;
        f.null_is_default = true;
        return f;
    }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct has_record : std::false_type {};
template <class T>
struct has_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T, class = void>
struct has_enum_names : std::false_type {};
template <class T>
struct has_enum_names<T, std::void_t<decltype(EnumNames<T>::names)>> : std::true_type {};

template <class M>
bool is_absent(const M& v) {
    if constexpr (is_optional<M>::value) {
        return !v.has_value();
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        return v.is_null();
    } else {
        return false;
    }
}

template <class M>
bool is_empty(const M& v) {
    if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else if constexpr (is_optional<M>::value) {
        return !v.has_value() || is_empty(*v);
    } else {
        return is_absent(v);
    }
}

inline bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

template <class F, class Tuple, std::size_t... I>
void visit_at(std::size_t index, Tuple& t, F&& fn, std::index_sequence<I...>) {
    ((index == I ? (fn(std::get<I>(t)), true) : false) || ...);
}
}  // namespace detail

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
    return {key, member, Presence::Required};
}

template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
    static_assert(detail::is_optional<M>::value || std::is_same_v<M, nlohmann::json>,
                  "an optional field needs a std::optional or a free JSON member");
    return {key, member, Presence::Optional};
}

// Missing key: the member keeps its initialiser.
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member) {
    return {key, member, Presence::Defaulted};
}

// Missing key: the member takes `value`.
template <class C, class M, class D>
Field<C, M, M> defaulted(std::string_view key, M C::*member, D&& value) {
    return {key, member, Presence::Defaulted, M(std::forward<D>(value))};
}

// ---- scalar codecs ----

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static void read(Reader& r, bool& out) { out = r.read_bool(); }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static constexpr std::string_view expected = std::is_signed_v<I> ? (sizeof(I) == 1   ? "i8"
                                                                        : sizeof(I) == 2 ? "i16"
                                                                        : sizeof(I) == 4 ? "i32"
                                                                                         : "i64")
                                                                     : (sizeof(I) == 1   ? "u8"
                                                                        : sizeof(I) == 2 ? "u16"
                                                                        : sizeof(I) == 4 ? "u32"
                                                                                         : "u64");
    static void read(Reader& r, I& out) { out = r.read_integer<I>(expected); }
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>) {
            w.integer(v);
        } else {
            w.unsigned_integer(v);
        }
    }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expected = "f64";
    static void read(Reader& r, double& out) { out = r.read_double(expected); }
    static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static void read(Reader& r, std::string& out) {
        out.clear();
        r.read_string(out);
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<nlohmann::json> {
    static constexpr std::string_view expected = "any value";
    static void read(Reader& r, nlohmann::json& out) { r.read_any(out); }
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// A JSON value kept as its text, so a value passed through (a sidecar's data, a page's payload)
// keeps its key order and its numbers exactly. Reading checks that the text is JSON.
struct RawJson {
    std::string text = "null";
    friend bool operator==(const RawJson&, const RawJson&) = default;
};

template <>
struct Codec<RawJson> {
    static constexpr std::string_view expected = "any value";
    static void read(Reader& r, RawJson& out) {
        r.peek();
        const char* start = r.position();
        r.skip_value();
        out.text.assign(start, r.position());
    }
    static void write(Writer& w, const RawJson& v) { w.raw(v.text); }
};

template <class T>
struct Codec<std::optional<T>> {
    static void read(Reader& r, std::optional<T>& out) {
        if (r.take_null()) {
            out.reset();
            return;
        }
        Codec<T>::read(r, out.emplace());
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void read(Reader& r, std::vector<T>& out) {
        out.clear();
        r.begin_array();
        bool first = true;
        while (r.next_element(first)) {
            if constexpr (std::is_same_v<T, bool>) {  // vector<bool> hands out no references
                bool b = false;
                Codec<bool>::read(r, b);
                out.push_back(b);
            } else {
                Codec<T>::read(r, out.emplace_back());
            }
        }
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static void read(Reader& r, std::map<std::string, T>& out) {
        out.clear();
        r.begin_object();
        bool first = true;
        std::string_view key;
        while (r.next_member(first, key)) {
            T value{};
            std::string k(key);
            Codec<T>::read(r, value);
            out.insert_or_assign(std::move(k), std::move(value));
        }
    }
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
};

// ---- status enums ----

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && detail::has_enum_names<E>::value>> {
    using Names = EnumNames<E>;

    static E from_name(std::string_view s) {
        for (const auto& [value, name] : Names::names) {
            if (name == s) return value;
        }
        return Names::fallback;
    }
    static std::string_view to_name(E v) {
        for (const auto& [value, name] : Names::names) {
            if (value == v) return name;
        }
        return to_name(Names::fallback);
    }
    static void read(Reader& r, E& out) {
        const Reader::Token t = r.peek();
        if (t == Reader::Token::String) {
            std::string s;
            r.read_string(s);
            out = from_name(s);
            return;
        }
        if (t == Reader::Token::Object) {
            // The tagged form {"NAME": null}.
            r.begin_object();
            bool first = true;
            std::string_view key;
            if (r.next_member(first, key)) {
                std::string name(key);
                if (r.take_null() && !r.next_member(first, key)) {
                    out = from_name(name);
                    return;
                }
            }
            r.fail_value(std::string("invalid value: expected enum ") + std::string(Names::name));
        }
        r.fail_invalid_type(std::string("enum ") + std::string(Names::name));
    }
    static void write(Writer& w, E v) { w.string(to_name(v)); }
};

// ---- records ----

template <class T>
struct Codec<T, std::enable_if_t<detail::has_record<T>::value>> {
    using R = Record<T>;
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
    static inline const std::string expected = "struct " + std::string(R::name);

    template <class F>
    static void visit(std::size_t index, F&& fn) {
        detail::visit_at(index, R::fields, std::forward<F>(fn), std::make_index_sequence<N>{});
    }
    template <class F>
    static void for_each(F&& fn) {
        std::apply([&](const auto&... f) { (fn(f), ...); }, R::fields);
    }

    static std::size_t find(std::string_view key, std::size_t hint, bool fold) {
        static const std::array<std::string_view, N> keys =
            std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, R::fields);
        // Members usually come in declaration order: try the one after the last match first.
        for (std::size_t k = 0; k < N; ++k) {
            const std::size_t i = (hint + k) % N;
            if (keys[i] == key) return i;
        }
        if (fold) {
            for (std::size_t i = 0; i < N; ++i) {
                if (detail::iequals_ascii(keys[i], key)) return i;
            }
        }
        return N;
    }

    template <class F>
    static void read_field(Reader& r, const F& f, T& out) {
        const std::string_view outer = r.set_field(f.key);
        read_field_value(r, f, out);
        r.set_field(outer);
    }

    template <class F>
    static void read_field_value(Reader& r, const F& f, T& out) {
        using M = typename F::Member;
        if constexpr (!detail::is_optional<M>::value && !std::is_same_v<M, nlohmann::json>) {
            if (r.peek() == Reader::Token::Null) {
                if (f.presence == Presence::Defaulted && f.null_is_default) {
                    r.take_null();
                    take_default(f, out);
                    return;
                }
                if (!r.strict()) {  // a null leaves the default in place
                    r.take_null();
                    return;
                }
            }
        }
        Codec<M>::read(r, out.*(f.member));
    }

    template <class F>
    static void take_default(const F& f, T& out) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.default_value)>, NoDefault>) {
            out.*(f.member) = f.default_value;
        }
    }

    static void read(Reader& r, T& out) {
        const Reader::Token t = r.peek();
        if (t == Reader::Token::Object) {
            read_object(r, out);
        } else if (t == Reader::Token::Array && r.strict()) {
            read_array(r, out);
        } else {
            r.fail_invalid_type(expected);
        }
    }

    static void read_object(Reader& r, T& out) {
        std::array<bool, N> seen{};
        r.begin_object();
        bool first = true;
        std::string_view key;
        std::size_t hint = 0;
        const bool strict = r.strict();
        while (r.next_member(first, key)) {
            const std::size_t i = find(key, hint, !strict);
            if (i == N) {
                r.skip_value();
                continue;
            }
            if (seen[i] && strict) {
                visit(i, [&](const auto& f) { r.fail("duplicate field `" + std::string(f.key) + "`"); });
            }
            seen[i] = true;
            hint = i + 1;
            visit(i, [&](const auto& f) { read_field(r, f, out); });
        }
        std::size_t i = 0;
        for_each([&](const auto& f) {
            if (!seen[i]) {
                if (f.presence == Presence::Required && strict) {
                    r.fail("missing field `" + std::string(f.key) + "`");
                }
                if (f.presence == Presence::Defaulted) take_default(f, out);
            }
            ++i;
        });
    }

    static void read_array(Reader& r, T& out) {
        r.begin_array();
        bool first = true;
        bool ended = false;
        std::size_t count = 0;
        for_each([&](const auto& f) {
            if (!ended && !r.next_element(first)) ended = true;
            if (ended) {
                if (f.presence != Presence::Defaulted) {
                    r.fail("invalid length " + std::to_string(count) + ", expected " + expected + " with " +
                           std::to_string(N) + " elements");
                }
                take_default(f, out);
                return;
            }
            read_field(r, f, out);
            ++count;
        });
        if (!ended && r.next_element(first)) r.fail_trailing();
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        for_each([&](const auto& f) {
            const auto& m = v.*(f.member);
            if (detail::is_absent(m) && (f.only_when_present || w.mode() == WriteMode::Body)) return;
            if (f.only_when_not_empty && detail::is_empty(m)) return;
            w.key(f.key);
            Codec<std::remove_cvref_t<decltype(m)>>::write(w, m);
        });
        w.end_object();
    }
};

// ---- entry points ----

template <class T>
Result<T> read(std::string_view text, ReadOptions options = {}) {
    Reader r(text, options);
    T value{};
    try {
        Codec<T>::read(r, value);
        r.finish();
    } catch (const ReadFailure& e) {
        return std::unexpected(Error{e.what()});
    }
    return value;
}

// A free value: any JSON; in objects the last of repeated keys wins.
Result<nlohmann::json> read_value(std::string_view text, ReadOptions options = {});

// The members of a top-level object in order, each value as its own JSON text, e.g. for taking IPC
// arguments one by one. Values are checked to be valid JSON, not read.
struct Member {
    std::string key;
    std::string_view text;
};
Result<std::vector<Member>> read_members(std::string_view text, ReadOptions options = {});

template <class T>
void write_to(Writer& w, const T& value) {
    Codec<T>::write(w, value);
}

template <class T>
std::string write(const T& value, WriteOptions options = {}) {
    Writer w(options);
    Codec<T>::write(w, value);
    return w.take();
}

}  // namespace qv::json
