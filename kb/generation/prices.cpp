/*
 * Maps a model name to per-million-token prices and estimates the cost of a chat call. The name is
 * trimmed and lower-cased in ASCII; an exact table name wins, otherwise the longest table name
 * that prefixes it. An unmatched model costs 0 and is flagged as estimated.
 */
#include "generation/prices.hpp"

#include <array>
#include <string>
#include <utility>

#include "text/whitespace.hpp"

namespace qv::kb::generation {

namespace {

// Names sharing a prefix, such as "gpt-4o" and "gpt-4o-mini", rely on the longest-prefix rule in
// `match_price`.
constexpr std::array<std::pair<std::string_view, ModelPrice>, 12> kPrices{{
    {"gpt-4o", {2.5, 10}},
    {"gpt-4o-mini", {0.15, 0.6}},
    {"gpt-4-turbo", {10, 30}},
    {"gpt-4", {30, 60}},
    {"gpt-3.5-turbo", {0.5, 1.5}},
    {"o1", {15, 60}},
    {"o1-mini", {3, 12}},
    {"deepseek-chat", {0.27, 1.1}},
    {"deepseek-reasoner", {0.55, 2.19}},
    {"qwen-max", {2.8, 8.4}},
    {"qwen-plus", {0.4, 1.2}},
    {"qwen-turbo", {0.05, 0.2}},
}};

}  // namespace

// For example, "GPT-4o-Mini-X" becomes "gpt-4o-mini-x". "gpt-4", "gpt-4o" and "gpt-4o-mini" all
// prefix it, and the longest wins.
const ModelPrice* match_price(std::string_view model) {
    std::string key(text::trim(model));
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (key.empty()) return nullptr;
    const ModelPrice* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [name, price] : kPrices) {
        if (name == key) return &price;
        if (key.starts_with(name) && name.size() > best_len) {
            best = &price;
            best_len = name.size();
        }
    }
    return best;
}

CostEstimate estimate_chat(std::string_view model, long long prompt_tokens, long long completion_tokens) {
    const ModelPrice* p = match_price(model);
    if (p == nullptr) return {0, true};
    // For example, 1,000 prompt tokens at 2.5 per million add 0.0025.
    return {p->input_per_1m * static_cast<double>(prompt_tokens) / 1'000'000 +
                p->output_per_1m * static_cast<double>(completion_tokens) / 1'000'000,
            false};
}

}  // namespace qv::kb::generation
