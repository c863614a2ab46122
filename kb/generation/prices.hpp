#pragma once

#include <string_view>

namespace qv::kb::generation {

struct ModelPrice {
    double input_per_1m = 0;   // USD per million prompt tokens
    double output_per_1m = 0;  // USD per million completion tokens
};

// The entry for a model: its exact (trimmed, lower-cased) name, else the longest name it starts with.
const ModelPrice* match_price(std::string_view model);

struct CostEstimate {
    double usd = 0;
    bool estimated = false;  // the model has no price: the cost 0 is a stand-in
};
CostEstimate estimate_chat(std::string_view model, long long prompt_tokens, long long completion_tokens);

}  // namespace qv::kb::generation
