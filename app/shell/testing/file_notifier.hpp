#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/plugins/notifier.hpp"

namespace qv::shell::testing {

// Writes each notification as one JSON line {"title", "body"} to a file, for tests of the real
// application that must see what it would have shown.
class FileNotifier final : public Notifier {
  public:
    explicit FileNotifier(std::filesystem::path file) : file_(std::move(file)) {}

    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        std::ofstream out(file_, std::ios::app);
        out << nlohmann::json{{"title", title}, {"body", body}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace)
            << '\n';
        if (!out) return std::unexpected("cannot write " + file_.string());
        return {};
    }

  private:
    std::filesystem::path file_;
    std::mutex mutex_;
};

}  // namespace qv::shell::testing
