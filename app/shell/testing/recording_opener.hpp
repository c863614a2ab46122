#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/plugins/opener.hpp"

namespace qv::shell::testing {

// Keeps every address and path it is asked to open, in order; fails each with `fail_with` when set.
class RecordingOpener final : public Opener {
public:
    std::vector<std::string> opened;
    std::string fail_with;

    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened.push_back(url);
        if (!fail_with.empty()) return std::unexpected(fail_with);
        return {};
    }
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
        return open_url(path.string());
    }

private:
    std::mutex mutex_;
};

}  // namespace qv::shell::testing
