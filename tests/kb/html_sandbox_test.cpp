// The tree builder's child process: its tree read here, and its memory, CPU and cancellation limits.
#include "document/html_sandbox.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "fixtures/hostile_html.hpp"

namespace {

using namespace std::chrono_literals;
using qv::CancelToken;
using qv::kb::document::ParseBudget;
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

// The tree builder's child of this process, once it has started, within 5 s.
std::optional<pid_t> parse_child() {
    for (int tries = 0; tries < 500; ++tries) {
        if (DIR* proc = ::opendir("/proc")) {
            std::optional<pid_t> found;
            while (dirent* e = ::readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
                if (pid <= 0) continue;
                std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
                std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const std::size_t name_end = all.rfind(')');
                if (name_end == std::string::npos) continue;
                std::istringstream rest(all.substr(name_end + 2));
                std::string state;
                pid_t parent = 0;
                if (rest >> state >> parent && parent == ::getpid()) found = pid;
            }
            ::closedir(proc);
            if (found) return found;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The child is the system's first choice when memory runs short, and a child the system ended is
// told apart from markup over its limits.
TEST(HtmlSandbox, AChildTheSystemEndsIsReportedAsSuch) {
    const std::string html = qv::test::element_with_attributes(200'000, "x");
    std::optional<std::expected<SandboxedTree, ParseFailure>> result;
    std::thread run([&] { result.emplace(SandboxedTree::parse(html, {64u << 20, 60s, 60s}, CancelToken())); });
    const auto child = parse_child();
    std::string adj;
    if (child) {
        std::ifstream(std::string("/proc/") + std::to_string(*child) + "/oom_score_adj") >> adj;
        ::kill(*child, SIGKILL);  // as the system does when memory runs out
    }
    run.join();
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(adj, "1000");
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), ParseFailure::Killed);
}

// Runs wait for their turn and for their memory; a request gone while waiting leaves the queue.
TEST(HtmlSandbox, RunsTakeTurnsWithinTheBudget) {
    ParseBudget budget(2, 100);
    CancelToken none;
    auto first = budget.reserve(60, none);
    auto second = budget.reserve(30, none);
    ASSERT_TRUE(first && second);

    // No run left: a third waits until one ends, then gets its memory.
    auto third = std::async(std::launch::async, [&] { return budget.reserve(10, none); });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    second->keep_only(5);  // the run ended; its tree is still read
    auto third_run = third.get();
    ASSERT_TRUE(third_run.has_value());

    // A run's slot is free again, but not 60 bytes: it waits, and leaves when its request goes.
    CancelToken gone;
    auto fourth = std::async(std::launch::async, [&] { return budget.reserve(60, gone); });
    EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
    gone.cancel();
    EXPECT_FALSE(fourth.get().has_value());

    // Turns go in the order asked: a small run that would fit waits behind a large one that does not.
    third_run.reset();
    auto large = std::async(std::launch::async, [&] { return budget.reserve(50, none); });
    EXPECT_EQ(large.wait_for(100ms), std::future_status::timeout);
    auto small = std::async(std::launch::async, [&] { return budget.reserve(5, none); });
    EXPECT_EQ(small.wait_for(100ms), std::future_status::timeout);
    first.reset();
    auto large_run = large.get();
    ASSERT_TRUE(large_run.has_value());
    auto small_run = small.get();
    ASSERT_TRUE(small_run.has_value());
    large_run.reset();
    small_run.reset();

    // More than the whole budget is cut to it, and runs alone.
    second.reset();
    auto whole = budget.reserve(1'000, none);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->bytes(), 100u);
}

}  // namespace
