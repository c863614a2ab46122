#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/app_error.hpp"
#include "json/codec.hpp"
#include "util/atomic_file.hpp"

// Named sets of browser-fingerprint values kept by the application itself, in
// `fingerprint-templates.json` of its data folder. An account never links to a template: the
// interface copies a template's values into the account's flags.
//
//     TemplateStore store(data_dir);
//     auto list = load_templates(store);              // an unreadable stored list reads as empty
//     list->push_back(t);
//     auto saved = save_templates(store, *list);      // "持久化失败：..." keeps the list in memory
namespace qv::app {

class CommandRegistry;

std::string default_platform();
std::string default_brand();

struct CustomArg {
    std::string key;
    std::string value;

    friend bool operator==(const CustomArg&, const CustomArg&) = default;
};

struct FingerprintTemplate {
    std::string id;  // UUID v4
    std::string name;
    std::optional<std::int64_t> fingerprint;  // the seed
    std::string platform = default_platform();
    std::string brand = default_brand();
    std::string lang;
    std::string accept_lang;
    std::string timezone;
    std::string platform_version;
    std::string brand_version;
    std::optional<std::uint32_t> hardware_concurrency;
    std::string gpu_vendor;
    std::string gpu_renderer;
    // A stored record without the key reads false; a new template without a value gets true.
    bool disable_non_proxied_udp = false;
    std::vector<CustomArg> custom_args;
    std::string created_at;  // milliseconds since the epoch, decimal

    friend bool operator==(const FingerprintTemplate&, const FingerprintTemplate&) = default;
};

inline constexpr std::string_view kTemplateStoreFile = "fingerprint-templates.json";

// The open store file of one data folder: read at most once, on first use; later reads see the
// list last saved (a list whose write failed is not kept). A file whose list cannot be read is
// moved aside when it is read, under a name of its own ("<name>.bak", "<name>.bak.2", ...: every
// unreadable copy is kept); should that fail, the first save copies it before replacing the file.
class TemplateStore {
  public:
    // Absent: no data folder; every operation fails to open.
    explicit TemplateStore(std::optional<std::filesystem::path> data_dir);

    AppResult<std::vector<FingerprintTemplate>> load();
    AppResult<void> save(const std::vector<FingerprintTemplate>& list);
    // Where the file that could not be read was kept (opening the store if it was not yet open);
    // none when it read well, was missing or could not be copied.
    std::optional<std::filesystem::path> kept_aside();

    // Held by whoever reads, changes and saves the list, so two changes cannot lose one another.
    std::mutex& change_lock() { return change_; }

  private:
    AppResult<void> open_locked();
    std::expected<void, AtomicWriteFailure> keep_unreadable_locked();

    std::optional<std::filesystem::path> data_dir_;
    std::mutex mutex_;  // the fields below
    bool opened_ = false;
    nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();  // the file's other members
    std::optional<std::string> stored_text_;  // the file as read, until the list is first set
    std::optional<std::vector<FingerprintTemplate>> list_;
    bool backup_due_ = false;
    std::optional<std::filesystem::path> kept_aside_;
    std::mutex change_;
};

AppResult<std::vector<FingerprintTemplate>> load_templates(TemplateStore& store);
AppResult<void> save_templates(TemplateStore& store, const std::vector<FingerprintTemplate>& list);

// The application's store, in its data folder.
TemplateStore& app_template_store();

// Registers the four template commands over `store`.
void install_fingerprint_template_commands(CommandRegistry& registry, TemplateStore& store);

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::CustomArg> {
    using T = qv::app::CustomArg;
    static constexpr std::string_view name = "CustomArg";
    static inline const auto fields = std::tuple{
        required("key", &T::key),
        required("value", &T::value),
    };
};

template <>
struct qv::json::Record<qv::app::FingerprintTemplate> {
    using T = qv::app::FingerprintTemplate;
    static constexpr std::string_view name = "FingerprintTemplate";
    static inline const auto fields = std::tuple{
        required("id", &T::id),
        required("name", &T::name),
        optional("fingerprint", &T::fingerprint),
        defaulted("platform", &T::platform),
        defaulted("brand", &T::brand),
        defaulted("lang", &T::lang),
        defaulted("accept_lang", &T::accept_lang),
        defaulted("timezone", &T::timezone),
        defaulted("platform_version", &T::platform_version),
        defaulted("brand_version", &T::brand_version),
        optional("hardware_concurrency", &T::hardware_concurrency),
        defaulted("gpu_vendor", &T::gpu_vendor),
        defaulted("gpu_renderer", &T::gpu_renderer),
        defaulted("disable_non_proxied_udp", &T::disable_non_proxied_udp),
        defaulted("custom_args", &T::custom_args),
        required("created_at", &T::created_at),
    };
};
