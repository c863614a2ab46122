/*
 * Tests single-instance acquisition on the session bus. The first acquire of a name becomes
 * Primary, and its callback receives the arguments and working directory of each later launch.
 * That later launch reports Secondary. Because the primary answers on the default GLib main
 * context, launches that contact it run on another thread while the test thread pumps that
 * context.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins/single_instance.hpp"

using qv::shell::SingleInstance;

namespace {

// A name of our own, so a running application on the same bus is never contacted.
std::string test_bus_name() { return "com.quorvane.Test.Instance" + std::to_string(getpid()); }

// Runs `launch` on another thread while the default main context answers bus calls; bounded.
template <class F>
auto launch_while_serving(F launch) {
    // std::launch::async forces a separate thread. A deferred task would run inside get() with
    // nothing serving the bus call.
    auto done = std::async(std::launch::async, std::move(launch));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        // The non-blocking iteration dispatches the primary's incoming call, so its callback runs
        // on this thread.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Past the ten-second deadline, get() still blocks until the launch returns.
    return done.get();
}

class SingleInstanceBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    }
};

}  // namespace

TEST_F(SingleInstanceBus, SecondLaunchReachesTheFirst) {
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> dirs;
    auto first = SingleInstance::acquire(test_bus_name(), {"quorvane"}, "/first",
                                         [&](const std::vector<std::string>& args, const std::string& cwd) {
                                             calls.push_back(args);
                                             dirs.push_back(cwd);
                                         });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);

    // The second launch only learns its role; the object itself stays on its thread.
    const std::string second = launch_while_serving([]() -> std::string {
        auto r = SingleInstance::acquire(test_bus_name(), {"quorvane", "--flag", "ünï"}, "/second", {});
        if (!r) return r.error();
        return (*r)->role() == SingleInstance::Role::Secondary ? "secondary" : "primary";
    });
    EXPECT_EQ(second, "secondary");

    // The callback ran on the test thread during pumping, so these vectors are read without
    // locking.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"quorvane", "--flag", "ünï"}));
    EXPECT_EQ(dirs[0], "/second");
}

TEST_F(SingleInstanceBus, TheNameIsFreeAgainOnceTheFirstIsGone) {
    int reached = 0;
    {
        auto first = SingleInstance::acquire(test_bus_name(), {}, "/", [&](const auto&, const auto&) { ++reached; });
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
    }
    // Leaving the scope destroyed the first owner, so the name must be free again.
    auto next = SingleInstance::acquire(test_bus_name(), {}, "/", {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary);
    // Zero shows the new acquire took the name itself instead of forwarding to the old callback.
    EXPECT_EQ(reached, 0);
}
