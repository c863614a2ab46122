#pragma once

#include <mutex>
#include <utility>

namespace qv {

// A value reachable only while its own mutex is held. Hold the accessor for one step: never across
// I/O, a wait, an emitted event or a dialog.
//
//     Guarded<std::vector<Task>> queue;
//     queue.lock()->push_back(task);
//     auto n = queue.with([](auto& q) { return q.size(); });
template <class T>
class Guarded {
  public:
    class Access {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Access(std::mutex& m, T* value) : lock_(m), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Access lock() { return Access(mutex_, &value_); }

    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<F>(fn)(value_);
    }

    T copy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

  private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace qv
