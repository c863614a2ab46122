#pragma once

// Hands an address or a local path to the desktop's default handler without waiting for it.

#include <expected>
#include <filesystem>
#include <string>

namespace qv::shell {

class Opener {
  public:
    virtual ~Opener() = default;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
};

class GioOpener final : public Opener {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
};

// The running executable's opener.
Opener& app_opener();

}  // namespace qv::shell
