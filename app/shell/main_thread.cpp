/*
 * Lets any thread run work on the GLib main loop: post queues a heap-held function as an idle
 * source, call_on_main waits on a condition variable until it has run, and the recorded main
 * thread id and a closed flag decide when to run directly or refuse.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::shell {

namespace {

std::atomic<std::thread::id> g_main_id{};
std::atomic<bool> g_closed{false};

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post(std::function<void()> fn) {
    // The idle source owns the heap copy; free_posted deletes it when the source is removed after
    // its one run.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

void mark_main_thread() {
    g_main_id = std::this_thread::get_id();
    g_closed = false;
}

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

bool call_on_main(const std::function<void()>& fn) {
    if (on_main_thread()) {
        fn();
        return true;
    }
    if (g_closed) return false;
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    post([state, &fn] {
        fn();
        std::lock_guard lock(state->m);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lock(state->m);
    // Capturing fn by reference holds because this thread waits here until the posted work has run
    // it.
    state->cv.wait(lock, [&] { return state->done; });
    return true;
}

void serve_loop_while(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread runner([&work, &done] {
        work();
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    runner.join();
}

void close_main_queue() { g_closed = true; }

}  // namespace qv::shell
