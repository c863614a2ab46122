/*
 * Runs feed fetches on a timer. run waits tick by tick until the context is cancelled, and each
 * pass, run_once, lists the due feeds and fetches them on separate threads. At most conc_ fetches
 * run at a time, each with its own timeout. Options given to the constructor set the tick,
 * concurrency, timeout, clock and log sink.
 */
#include "knowledge/feed_scheduler.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/url.hpp"
#include "util/log.hpp"

namespace qv::kb::knowledge {

// Formats a duration such as 1h2m3.5s for the start-up log. Example: 3,723,500 ms gives 1h and
// leaves 123,500, then 2m and leaves 3,500, then 3 with the fraction 500 trimmed to .5. Likewise
// 90,000 ms gives 1m30s, 500 ms gives 500ms, and an exact hour gives 1h0m0s.
std::string duration_text(std::chrono::milliseconds d) {
    const long long ms = d.count();
    if (ms == 0) return "0s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string out;
    long long rest = ms;
    if (rest >= 3600000) {
        out += std::to_string(rest / 3600000) + "h";
        rest %= 3600000;
    }
    if (ms >= 60000) {
        out += std::to_string(rest / 60000) + "m";
        rest %= 60000;
    }
    out += std::to_string(rest / 1000);
    if (rest % 1000 != 0) {
        std::string frac = std::to_string(1000 + rest % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + "s";
}

FeedScheduler::FeedScheduler(std::shared_ptr<FeedRepo> repo, const std::vector<Option>& options)
    : repo_(std::move(repo)), now_([] { return std::chrono::system_clock::now(); }), logf_([](const std::string& line) {
          log_line(line);
      }) {
    for (const Option& o : options) o(*this);
    // Options are applied in order, so a later one wins. At least one slot is kept, because with
    // none the wait in run_once could never end.
    if (conc_ < 1) conc_ = 1;
}

FeedScheduler::Option FeedScheduler::with_tick(std::chrono::milliseconds tick) {
    return [tick](FeedScheduler& s) { s.tick_ = tick; };
}
FeedScheduler::Option FeedScheduler::with_concurrency(int n) {
    return [n](FeedScheduler& s) { s.conc_ = n; };
}
FeedScheduler::Option FeedScheduler::with_timeout(std::chrono::milliseconds timeout) {
    return [timeout](FeedScheduler& s) { s.timeout_ = timeout; };
}
FeedScheduler::Option FeedScheduler::with_clock(std::function<SystemTime()> now) {
    return [now = std::move(now)](FeedScheduler& s) { s.now_ = now; };
}
FeedScheduler::Option FeedScheduler::with_log(LogFn log) {
    return [log = std::move(log)](FeedScheduler& s) { s.logf_ = log; };
}

void FeedScheduler::run(const RequestContext& ctx) {
    using Clock = std::chrono::steady_clock;
    logf_("[kb] feed scheduler started (tick=" + duration_text(tick_) + ", concurrency=" + std::to_string(conc_) + ")");
    const auto tick = std::max(tick_, std::chrono::milliseconds(1));
    auto last_tick = Clock::now();
    for (;;) {
        // Example with a 60 s tick: a pass ending 150 s after the last tick finds next 90 s
        // overdue. The loop runs the following pass at once and sets last_tick 120 s after the old
        // one, so the pass after that aims at 180 s.
        auto next = last_tick + tick;
        const auto now = Clock::now();
        if (next > now) {
            if (ctx.cancel.wait_for(next - now)) break;
            last_tick = next;
        } else {
            // One tick waited while the pass ran; the others it missed are gone.
            last_tick = next + ((now - next) / tick) * tick;
        }
        if (ctx.cancelled()) break;
        run_once(ctx);
    }
    logf_("[kb] feed scheduler stopped");
}

int FeedScheduler::run_once(const RequestContext& ctx) {
    auto due = repo_->list_due(now_());
    if (!due) {
        logf_("[kb] feed scheduler list due: " + due.error().text());
        return 0;
    }
    if (due->empty()) return 0;

    std::mutex mutex;
    std::condition_variable freed;
    int running = 0;
    int succeeded = 0;
    std::vector<std::thread> tasks;
    for (const Feed& feed : *due) {
        // Cancellation only stops new fetches from starting; those already running are still
        // joined.
        if (ctx.cancelled()) break;
        {
            std::unique_lock lock(mutex);
            freed.wait(lock, [&] { return running < conc_; });
            ++running;
        }
        // The threads capture the counters, mutex and condition variable by reference, and joining
        // them all below keeps those locals alive until every fetch ends. The feed address is
        // logged without its user info.
        tasks.emplace_back([&, id = feed.id, url = http::without_user_info(feed.url)] {
            auto result = repo_->fetch_now(ctx.with_timeout(timeout_), id, split_);
            if (!result) logf_("[kb] feed scheduler fetch " + id + " (" + url + "): " + result.error().text());
            std::lock_guard lock(mutex);
            if (result) ++succeeded;
            --running;
            freed.notify_all();
        });
    }
    for (std::thread& t : tasks) t.join();
    return succeeded;
}

}  // namespace qv::kb::knowledge
