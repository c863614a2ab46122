// The tree builder's child process: its tree read here, and its memory, CPU and cancellation limits.
#include "document/html_sandbox.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <chrono>
#include <thread>

#include "fixtures/hostile_html.hpp"

namespace {

using namespace std::chrono_literals;
using qv::CancelToken;
using qv::kb::document::ParseFailure;
using qv::kb::document::ParseLimits;
using qv::kb::document::SandboxedTree;

const GumboNode* child(const GumboNode* node, unsigned i) {
    return static_cast<const GumboNode*>(node->v.element.children.data[i]);
}

TEST(HtmlSandbox, TheChildsTreeIsReadHere) {
    const std::string html = "<p id=a>words &amp; more</p>";
    auto tree = SandboxedTree::parse(html, {1u << 20, 1s, 10s}, CancelToken());
    ASSERT_TRUE(tree.has_value());
    const GumboNode* root =
        static_cast<const GumboNode*>(tree->output()->document->v.document.children.data[0]);
    const GumboNode* p = child(child(root, 1), 0);  // html > body > p
    ASSERT_EQ(p->v.element.tag, GUMBO_TAG_P);
    EXPECT_STREQ(gumbo_get_attribute(&p->v.element.attributes, "id")->value, "a");
    EXPECT_STREQ(child(p, 0)->v.text.text, "words & more");
    EXPECT_GT(tree->arena_bytes(), 0u);
    EXPECT_LT(tree->arena_bytes(), 1u << 20);
}

TEST(HtmlSandbox, MarkupBeyondItsLimitsIsRefused) {
    const struct {
        const char* label;
        std::string html;
        ParseLimits limits;
    } cases[] = {
        {"memory", qv::test::repeated("<br>", 50'000), {1u << 20, 10s, 30s}},
        {"CPU", qv::test::element_with_attributes(100'000, "x"), {64u << 20, 100ms, 30s}},
        {"wall clock", qv::test::element_with_attributes(100'000, "x"), {64u << 20, 60s, 200ms}},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto tree = SandboxedTree::parse(c.html, c.limits, CancelToken());
        ASSERT_FALSE(tree.has_value()) << c.label;
        EXPECT_EQ(tree.error(), ParseFailure::OverLimits) << c.label;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.label;
    }
}

TEST(HtmlSandbox, ACancelEndsTheRunAtOnce) {
    const std::string html = qv::test::element_with_attributes(200'000, "x");
    CancelToken cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto tree = SandboxedTree::parse(html, {64u << 20, 60s, 60s}, cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), ParseFailure::Cancelled);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(SandboxedTree::parse("<p>x</p>", {1u << 20, 1s, 10s}, cancel).error(), ParseFailure::Cancelled);
}

}  // namespace
