#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "knowledge/feed.hpp"
#include "util/request_context.hpp"

// Keeps subscriptions current in the background: once a tick it fetches the due feeds, a few at a
// time, each within its own time limit, and logs what failed.
//
//   FeedScheduler scheduler(feeds);                                   // 60 s, 4 at once, 60 s each
//   std::thread t([&] { scheduler.run(RequestContext::for_request(root)); });
//   root.cancel(); t.join();                                          // returns after the pass
namespace qv::kb::knowledge {

class FeedScheduler {
public:
    using Option = std::function<void(FeedScheduler&)>;
    using LogFn = std::function<void(const std::string&)>;

    explicit FeedScheduler(std::shared_ptr<FeedRepo> repo, const std::vector<Option>& options = {});

    static Option with_tick(std::chrono::milliseconds tick);
    static Option with_concurrency(int n);  // at least 1
    static Option with_timeout(std::chrono::milliseconds timeout);
    static Option with_clock(std::function<SystemTime()> now);
    static Option with_log(LogFn log);

    // Passes one tick apart, never overlapping; ticks missed during a long pass are dropped. Returns
    // once the context's token is cancelled and the running pass has ended.
    void run(const RequestContext& ctx);
    // One pass: the number of due feeds whose fetch succeeded.
    int run_once(const RequestContext& ctx);

private:
    std::shared_ptr<FeedRepo> repo_;
    document::SplitConfig split_{800, 100};
    std::chrono::milliseconds tick_{std::chrono::seconds(60)};
    int conc_ = 4;
    std::chrono::milliseconds timeout_{std::chrono::seconds(60)};
    std::function<SystemTime()> now_;
    LogFn logf_;
};

// A duration as "1m0s", "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace qv::kb::knowledge
