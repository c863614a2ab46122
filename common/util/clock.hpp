#pragma once

#include <atomic>
#include <chrono>

namespace qv {

// Time as code that waits or stamps sees it. Delays go through `scaled` so tests run them shortened;
// wait with the result (a cancel token's wait_for, a timer).
class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    // How long a delay of `d` really lasts.
    virtual Duration scaled(Duration d) const { return d; }
};

class SystemClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::now();
    }
};

// Real time with every delay divided by `divisor` (tests).
class ScaledClock final : public Clock {
  public:
    explicit ScaledClock(long divisor) : divisor_(divisor > 0 ? divisor : 1) {}
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::now();
    }
    Duration scaled(Duration d) const override { return d / divisor_; }

  private:
    long divisor_;
};

// Time that moves only when told (tests of stamps and deadlines).
class ManualClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(Duration(steady_.load()));
    }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
    }
    void advance(Duration d) {
        steady_ += d.count();
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
    }
    void set_wall(std::chrono::system_clock::time_point t) { wall_ = t.time_since_epoch().count(); }

  private:
    std::atomic<Duration::rep> steady_{0};
    std::atomic<std::chrono::system_clock::duration::rep> wall_{0};
};

// The clock of the running program.
const Clock& system_clock();

}  // namespace qv
