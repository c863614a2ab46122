/*
 * Declares the notification interface that callers use, its libnotify implementation, and the
 * accessor for the process's single instance; a failed notify comes back as text.
 */
#pragma once

// Desktop notifications through the notification daemon.

#include <expected>
#include <string>

namespace qv::shell {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Returns nothing on success, or a readable reason on failure.
    virtual std::expected<void, std::string> notify(const std::string& title, const std::string& body) = 0;
};

class LibnotifyNotifier final : public Notifier {
  public:
    explicit LibnotifyNotifier(std::string app_name);
    ~LibnotifyNotifier() override;
    LibnotifyNotifier(const LibnotifyNotifier&) = delete;
    LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override;

  private:
    std::string app_name_;
};

// The running executable's notifier.
Notifier& app_notifier();

}  // namespace qv::shell
