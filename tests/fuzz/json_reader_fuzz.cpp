// The strict and lenient readers on any bytes: no crash, and what one accepts writes back as text
// that reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace {

struct Inner {
    std::string name;
    std::optional<std::int32_t> count;
};
// Outer holds one field of each kind the codec maps: text, 64-bit and narrow integers, bool,
// double, a list of nested records, a string-keyed map and a raw JSON value.
struct Outer {
    std::string id;
    std::int64_t size = 0;
    bool flag = false;
    double ratio = 0;
    std::vector<Inner> items;
    std::map<std::string, std::uint8_t> small;
    nlohmann::json extra;
};

}  // namespace

// Names the record and binds each member to its key through required, optional or defaulted.
template <>
struct qv::json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static inline const auto fields = std::tuple{required("name", &Inner::name), optional("count", &Inner::count)};
};
template <>
struct qv::json::Record<Outer> {
    static constexpr std::string_view name = "Outer";
    static inline const auto fields = std::tuple{
        required("id", &Outer::id),       defaulted("size", &Outer::size),   defaulted("flag", &Outer::flag),
        defaulted("ratio", &Outer::ratio), defaulted("items", &Outer::items), defaulted("small", &Outer::small),
        optional("extra", &Outer::extra),
    };
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The same bytes go through both policies, and each policy reads back only its own output.
    for (auto policy : {qv::json::Policy::Strict, qv::json::Policy::Lenient}) {
        const qv::json::ReadOptions opts{.policy = policy};
        if (auto v = qv::json::read_value(text, opts)) {
            const std::string again = qv::json::write(*v);
            auto back = qv::json::read_value(again, opts);
            // A value the reader accepts must survive a write and a second read unchanged.
            if (!back || *back != *v) std::abort();
        }
        if (auto rec = qv::json::read<Outer>(text, opts)) {
            const std::string again = qv::json::write(*rec);
            // Records only have to read back; they are not compared for equality.
            if (!qv::json::read<Outer>(again, opts)) std::abort();
        }
        (void)qv::json::read_members(text, opts);
    }
    return 0;
}
