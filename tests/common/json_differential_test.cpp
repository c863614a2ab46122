#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/codec.hpp"

namespace {

// The reader must accept exactly the texts that a conforming parser accepts (below the nesting limit),
// and never crash on a damaged one. Mutations of a seed document, with a fixed seed for repeatability.
TEST(JsonDifferential, AcceptsWhatAConformingParserAccepts) {
    const std::string seed =
        R"({"code":200,"msg":"ok \u4e2d\"\\","data":[{"id":-12,"f":1.5e-3,"t":true,"n":null,)"
        R"("s":"\ud83d\ude00 é","a":[[],{},[0,{"k":"v"}]],"z":0}],"e":-0.0E+2})";
    std::mt19937 rng(20261215);
    const std::string alphabet = "{}[]\",:.-+eE0123456789tfnul \\/\xC3\xA9\xFF\t\n";
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, alphabet[rng() % alphabet.size()]);
                    break;
                default:
                    text[at] = alphabet[rng() % alphabet.size()];
                    break;
            }
        }
        const bool ours = qv::json::read_value(text).has_value();
        const bool reference = nlohmann::json::accept(text);
        EXPECT_EQ(ours, reference) << text;
        accepted += ours ? 1 : 0;
    }
    // The mutations must exercise both outcomes to mean anything.
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, 2900);
}

}  // namespace
