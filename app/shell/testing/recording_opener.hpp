#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/plugins/opener.hpp"

namespace qv::shell::testing {

// Keeps every address and path it is asked to open; fails them all with `fail_with` when set.
class RecordingOpener final : public Opener {
  public:
    std::vector<std::string> urls;
    std::vector<std::filesystem::path> paths;
    std::string fail_with;

    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        urls.push_back(url);
        if (!fail_with.empty()) return std::unexpected(fail_with);
        return {};
    }
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        paths.push_back(path);
        if (!fail_with.empty()) return std::unexpected(fail_with);
        return {};
    }

  private:
    std::mutex mutex_;
};

}  // namespace qv::shell::testing
