#include "commands/fingerprint_templates.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "commands/forward.hpp"
#include "crypto/random.hpp"
#include "shell/plugins/kv_store.hpp"
#include "text/whitespace.hpp"
#include "util/atomic_file.hpp"

namespace qv::app {

namespace fs = std::filesystem;

std::string default_platform() { return "windows"; }
std::string default_brand() { return "Chrome"; }

namespace {

// The file's member "list"; nothing else of the file matters to the templates.
struct StoredTemplates {
    std::optional<std::vector<FingerprintTemplate>> list;
};

constexpr std::string_view kWhat = "指纹模板";

AppError open_failed(std::string_view why) { return AppError::message("打开指纹模板存储失败：" + std::string(why)); }

std::optional<std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    try {
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::StoredTemplates> {
    using T = qv::app::StoredTemplates;
    static constexpr std::string_view name = "StoredTemplates";
    static inline const auto fields = std::tuple{optional("list", &T::list)};
};

namespace qv::app {

TemplateStore::TemplateStore(std::optional<fs::path> data_dir) : data_dir_(std::move(data_dir)) {}

AppResult<void> TemplateStore::open_locked() {
    if (opened_) return {};
    if (!data_dir_) return std::unexpected(open_failed("no data folder for this user"));
    const fs::path path = *data_dir_ / kTemplateStoreFile;
    // A missing or unreadable file opens empty, like every store of the application.
    if (auto text = read_whole(path)) {
        auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
        const bool is_object = !doc.is_discarded() && doc.is_object();
        if (is_object) doc_ = std::move(doc);
        const bool readable = is_object && json::read<StoredTemplates>(*text).has_value();
        backup_due_ = !text->empty() && !readable;
        stored_text_ = std::move(*text);
    }
    opened_ = true;
    // What cannot be read is moved aside now, under a name of its own, so the user is told of it
    // once; when that fails, the first save copies it before it replaces the file.
    if (backup_due_) {
        if (auto moved = move_aside(path)) {
            backup_due_ = false;
            kept_aside_ = std::move(*moved);
            std::fprintf(stderr, "store %s could not be read; kept as %s\n", path.filename().c_str(),
                         kept_aside_->filename().c_str());
        }
    }
    return {};
}

std::expected<void, AtomicWriteFailure> TemplateStore::keep_unreadable_locked() {
    auto kept = keep_copy_aside(*data_dir_ / kTemplateStoreFile, *stored_text_, 0600);
    if (!kept) return std::unexpected(kept.error());
    backup_due_ = false;
    kept_aside_ = std::move(*kept);
    return {};
}

std::optional<fs::path> TemplateStore::kept_aside() {
    std::lock_guard lock(mutex_);
    if (auto opened = open_locked(); !opened) return std::nullopt;
    return kept_aside_;
}

AppResult<std::vector<FingerprintTemplate>> TemplateStore::load() {
    std::lock_guard lock(mutex_);
    if (auto opened = open_locked(); !opened) return std::unexpected(opened.error());
    if (list_) return *list_;
    if (!stored_text_) return std::vector<FingerprintTemplate>{};
    // One unreadable record empties the whole list; the file itself stays until the next save.
    auto stored = json::read<StoredTemplates>(*stored_text_);
    if (!stored || !stored->list) return std::vector<FingerprintTemplate>{};
    return std::move(*stored->list);
}

AppResult<void> TemplateStore::save(const std::vector<FingerprintTemplate>& list) {
    std::lock_guard lock(mutex_);
    if (auto opened = open_locked(); !opened) return std::unexpected(opened.error());
    std::string text;
    nlohmann::ordered_json next = doc_;
    try {
        next["list"] = nlohmann::ordered_json::parse(json::write(list));
        text = next.dump(2) + "\n";
    } catch (const std::exception& e) {
        return std::unexpected(AppError::message("序列化失败：" + std::string(e.what())));
    }
    const fs::path path = *data_dir_ / kTemplateStoreFile;
    std::error_code ec;
    fs::create_directories(*data_dir_, ec);
    if (ec)
        return std::unexpected(
            AppError::not_saved(kWhat, ec.value(), "cannot create the data folder: " + ec.message()));
    if (backup_due_) {
        if (auto kept = keep_unreadable_locked(); !kept)
            return std::unexpected(AppError::not_saved(
                kWhat, kept.error().error, "keep the unreadable file: " + describe(kept.error())));
    }
    if (auto written = replace_file_atomic(path, text); !written) {
        return std::unexpected(AppError::not_saved(kWhat, written.error().error, describe(written.error())));
    }
    // Only now: a list that did not reach the file is never read back as saved.
    doc_ = std::move(next);
    list_ = list;
    return {};
}

AppResult<std::vector<FingerprintTemplate>> load_templates(TemplateStore& store) { return store.load(); }

AppResult<void> save_templates(TemplateStore& store, const std::vector<FingerprintTemplate>& list) {
    return store.save(list);
}

TemplateStore& app_template_store() {
    static TemplateStore store(shell::app_data_dir());
    return store;
}

namespace {

AppResult<std::string> checked_name(const Args& args) {
    std::string name(text::trim(args.get<std::string>("name")));
    if (name.empty()) return std::unexpected(AppError::invalid_param("模板名称不能为空"));
    return name;
}

// Every field but id and created_at from the call; a value not given takes its default, also
// on update.
void fill_from_args(FingerprintTemplate& t, const Args& args, std::string name) {
    auto text = [&](std::string_view key) { return args.optional<std::string>(key).value_or(std::string()); };
    t.name = std::move(name);
    t.fingerprint = args.optional<std::int64_t>("fingerprint");
    t.platform = args.optional<std::string>("platform").value_or(default_platform());
    t.brand = args.optional<std::string>("brand").value_or(default_brand());
    t.lang = text("lang");
    t.accept_lang = text("acceptLang");
    t.timezone = text("timezone");
    t.platform_version = text("platformVersion");
    t.brand_version = text("brandVersion");
    t.hardware_concurrency = args.optional<std::uint32_t>("hardwareConcurrency");
    t.gpu_vendor = text("gpuVendor");
    t.gpu_renderer = text("gpuRenderer");
    t.disable_non_proxied_udp = args.optional<bool>("disableNonProxiedUdp").value_or(true);
    t.custom_args = args.optional<std::vector<CustomArg>>("customArgs").value_or(std::vector<CustomArg>{});
}

std::string now_millis() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ms.count());
}

AppError not_found() { return AppError::message("指纹模板不存在"); }

}  // namespace

void install_fingerprint_template_commands(CommandRegistry& registry, TemplateStore& store) {
    registry.records().add<CustomArg>();
    registry.set("get_fingerprint_templates", [&store](const Args&, AppState&) -> AppResult<json::Text> {
        return to_result(load_templates(store));
    });
    registry.set("create_fingerprint_template", [&store](const Args& args, AppState&) -> AppResult<json::Text> {
        auto name = checked_name(args);
        if (!name) return std::unexpected(name.error());
        FingerprintTemplate t;
        t.id = crypto::uuid_v4();
        fill_from_args(t, args, std::move(*name));
        t.created_at = now_millis();
        std::lock_guard change(store.change_lock());
        auto list = load_templates(store);
        if (!list) return std::unexpected(list.error());
        list->push_back(t);
        if (auto saved = save_templates(store, *list); !saved) return std::unexpected(saved.error());
        return to_result(AppResult<FingerprintTemplate>(std::move(t)));
    });
    registry.set("update_fingerprint_template", [&store](const Args& args, AppState&) -> AppResult<json::Text> {
        auto name = checked_name(args);
        if (!name) return std::unexpected(name.error());
        const auto id = args.get<std::string>("id");
        std::lock_guard change(store.change_lock());
        auto list = load_templates(store);
        if (!list) return std::unexpected(list.error());
        auto it = std::find_if(list->begin(), list->end(), [&](const FingerprintTemplate& t) { return t.id == id; });
        if (it == list->end()) return std::unexpected(not_found());
        FingerprintTemplate changed;
        changed.id = it->id;
        changed.created_at = it->created_at;
        fill_from_args(changed, args, std::move(*name));
        *it = std::move(changed);
        if (auto saved = save_templates(store, *list); !saved) return std::unexpected(saved.error());
        return nlohmann::json(nullptr);
    });
    registry.set("delete_fingerprint_template", [&store](const Args& args, AppState&) -> AppResult<json::Text> {
        const auto id = args.get<std::string>("id");
        std::lock_guard change(store.change_lock());
        auto list = load_templates(store);
        if (!list) return std::unexpected(list.error());
        if (std::erase_if(*list, [&](const FingerprintTemplate& t) { return t.id == id; }) == 0) {
            return std::unexpected(not_found());
        }
        if (auto saved = save_templates(store, *list); !saved) return std::unexpected(saved.error());
        return nlohmann::json(nullptr);
    });
}

}  // namespace qv::app
