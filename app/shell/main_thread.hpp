#pragma once

#include <functional>

namespace qv::shell {

// Queues work on the main loop and returns at once, from any thread (also from the main thread:
// the work then runs on a later turn of the loop, never inside the caller).
void post(std::function<void()> fn);

// Records the calling thread as the main thread; the shell does this when it starts.
void mark_main_thread();
bool on_main_thread();

// Runs fn on the main thread and waits for it; runs it directly when already there. Returns false
// when the main loop no longer takes work (the application is ending).
bool call_on_main(const std::function<void()>& fn);

// On the main thread once its loop has ended: runs `work` on a thread of its own and keeps serving
// the loop until it returns, so whatever `work` waits for that needs the loop (a worker's call, a
// quit from the tray or a signal) still comes.
void serve_loop_while(const std::function<void()>& work);

// After the loop has ended: refuse further calls, so no worker waits for a loop that is gone.
void close_main_queue();

}  // namespace qv::shell
