/*
 * Holds every command the interface can invoke as one compile-time table. Each row gives the
 * command's name, area, argument specs, owning subsystem, whether it runs synchronously, whether a
 * page calls it, and the lane its calls wait on. Small constexpr helpers build the argument types,
 * specs and rows, so each row reads as a single call. Static asserts check the table as it
 * compiles: its size, name lengths, unique names, well-formed argument keys, and that
 * get_system_info alone is synchronous. find_command binary-searches a second array of positions
 * sorted by name, while command_table hands out the rows in registration order.
 */
#include "commands/command_table.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "server/binary_path.hpp"

namespace qv::app {
namespace {

// Plain scalar types: each is one ArgKind with list left false and no record name, so describe
// prints it through scalar_name.
constexpr ArgType text{ArgKind::Text};
// A text argument with the fourth field set, which none of the other scalar types sets; describe
// ignores that field and still prints it as "text".
constexpr ArgType file_path{ArgKind::Text, false, {}, true};
constexpr ArgType boolean{ArgKind::Bool};
constexpr ArgType i64{ArgKind::Int64};
constexpr ArgType u64{ArgKind::UInt64};
constexpr ArgType i32{ArgKind::Int32};
constexpr ArgType u32{ArgKind::UInt32};
constexpr ArgType u16{ArgKind::UInt16};
constexpr ArgType u8{ArgKind::UInt8};
constexpr ArgType json{ArgKind::Json};

// The only way a row gets a Record type. arg_keys_unique_and_records_named rejects a Record with
// an empty name, so the name passed here must be non-empty.
constexpr ArgType record(std::string_view name) {
    return {ArgKind::Record, false, name};
}
// Takes the item type by value and marks the copy as a list, leaving the original constant
// untouched. For example, list_of(record("CustomArg")) is described as "[CustomArg]".
constexpr ArgType list_of(ArgType item) {
    item.list = true;
    return item;
}
// The third field marks the argument as optional. req leaves it false, and describe then prints no
// trailing "?".
constexpr ArgSpec req(std::string_view key, ArgType type) {
    return {key, type, false};
}
// Same as req but optional, so describe appends "?". For example, opt("port", u16) would print
// "uint16?".
constexpr ArgSpec opt(std::string_view key, ArgType type) {
    return {key, type, true};
}
// Optional, and never refused: a value of another shape is taken as absent.
constexpr ArgSpec hint(std::string_view key, ArgType type) {
    // Sets the fourth field in addition to optional. That field is what distinguishes hint from
    // opt.
    return {key, type, true, true};
}

// An empty span shared by every row whose command takes no arguments. find_arg on such a row
// always returns nullptr.
constexpr std::span<const ArgSpec> kNone{};

// Short aliases so each table row fits on one line; they carry the same values as the enumerators.
constexpr Subsystem kShell = Subsystem::Shell;
constexpr Subsystem kSidecars = Subsystem::Sidecars;
constexpr Subsystem kPublishing = Subsystem::Publishing;
constexpr Subsystem kArticles = Subsystem::Articles;
constexpr Subsystem kAccounts = Subsystem::Accounts;
constexpr Subsystem kBrowser = Subsystem::BrowserEnvironments;
constexpr Subsystem kKb = Subsystem::KnowledgeBase;
constexpr Subsystem kUpdates = Subsystem::Updates;

// The lanes a row names, by the peer its calls wait on.
constexpr shell::Lane kQuickLane = shell::Lane::Quick;
constexpr shell::Lane kDaemonLane = shell::Lane::Daemon;
constexpr shell::Lane kKbLane = shell::Lane::KnowledgeBase;
constexpr shell::Lane kHostsLane = shell::Lane::OutsideHosts;
constexpr shell::Lane kLocalLane = shell::Lane::LocalWork;

// A normal row: the fourth field (synchronous) is false and the sixth is true, the value hidden
// clears. lane_of_call keeps its default, so the row's fixed lane is the only lane it names.
constexpr CommandDescriptor cmd(std::string_view name, std::string_view area, std::span<const ArgSpec> args,
                                Subsystem owner, shell::Lane lane) {
    return {name, area, args, false, owner, true, lane};
}
// Registered and working, but no page of the interface calls it.
constexpr CommandDescriptor hidden(std::string_view name, std::string_view area,
                                   std::span<const ArgSpec> args, Subsystem owner, shell::Lane lane) {
    // Differs from cmd only in that sixth field. It still passes every static assert and is still
    // found by find_command.
    return {name, area, args, false, owner, false, lane};
}
// A command whose calls wait on the peer their arguments name.
constexpr CommandDescriptor by_args(CommandDescriptor c, shell::Lane (*lane_of_call)(const nlohmann::json&)) {
    // Takes the row by value and returns the copy with a function pointer attached. The row's
    // fixed lane stays in place beside it, and the function reads the call's JSON arguments to
    // pick a lane.
    c.lane_of_call = lane_of_call;
    return c;
}

// A restart waits on the start of the sidecar it names.
shell::Lane restart_lane(const nlohmann::json& args) {
    // For example, {"sidecar": executable_name(SidecarKind::Kb)} gives KnowledgeBase. Any other
    // name, a missing key or a non-string value gives Daemon, the same lane the restart_sidecar
    // row names.
    const auto it = args.find("sidecar");
    const bool kb = it != args.end() && it->is_string() && *it == executable_name(SidecarKind::Kb);
    return kb ? shell::Lane::KnowledgeBase : shell::Lane::Daemon;
}

// A picture the daemon stored is read from the daemon (its addresses are on loopback); any other
// address names a local file, or is refused at once.
shell::Lane picture_lane(const nlohmann::json& args) {
    const auto it = args.find("address");
    const bool daemon = it != args.end() && it->is_string() &&
                        it->get_ref<const std::string&>().starts_with("http://127.0.0.1:");
    return daemon ? shell::Lane::Daemon : shell::Lane::LocalWork;
}

// Arguments of each command, in the order they are taken.
constexpr ArgSpec a_kb_rebuild_indexes[] = {req("newDim", i32)};
constexpr ArgSpec a_kb_delete_prompt[] = {req("id", text)};
constexpr ArgSpec a_kb_create_prompt[] = {req("payload", json)};
constexpr ArgSpec a_kb_generation_stats[] = {req("query", record("GenerationsQuery"))};
constexpr ArgSpec a_kb_list_generations[] = {req("query", record("GenerationsQuery"))};
constexpr ArgSpec a_kb_stream_assist[] = {req("payload", json)};
constexpr ArgSpec a_kb_stream_summary[] = {req("payload", json)};
constexpr ArgSpec a_kb_stream_title[] = {req("payload", json)};
constexpr ArgSpec a_kb_generate_image[] = {req("payload", json)};
constexpr ArgSpec a_kb_generate_image_prompts[] = {req("payload", json)};
constexpr ArgSpec a_kb_generate_assist[] = {req("payload", json)};
constexpr ArgSpec a_kb_generate_summary[] = {req("payload", json)};
constexpr ArgSpec a_kb_generate_title[] = {req("payload", json)};
constexpr ArgSpec a_kb_test_llm[] = {req("payload", record("LLMConfigBody"))};
constexpr ArgSpec a_kb_discover_llm_models[] = {req("payload", record("LLMModelsBody"))};
constexpr ArgSpec a_kb_activate_llm_config[] = {req("id", text)};
constexpr ArgSpec a_kb_delete_llm_config[] = {req("id", text)};
constexpr ArgSpec a_kb_create_llm_config[] = {req("body", record("LLMConfigBody"))};
constexpr ArgSpec a_kb_search[] = {req("kbId", text), req("payload", json)};
constexpr ArgSpec a_kb_delete_feed[] = {req("kbId", text), req("feedId", text)};
constexpr ArgSpec a_kb_set_feed_enabled[] = {req("kbId", text), req("feedId", text), req("enabled", boolean)};
constexpr ArgSpec a_kb_fetch_feed[] = {req("kbId", text), req("feedId", text),
                                       req("body", record("FetchFeedBody"))};
constexpr ArgSpec a_kb_get_feed[] = {req("kbId", text), req("feedId", text)};
constexpr ArgSpec a_kb_list_feeds[] = {req("kbId", text), req("current", i32), req("size", i32)};
constexpr ArgSpec a_kb_create_feed[] = {req("kbId", text), req("body", record("CreateFeedBody"))};
constexpr ArgSpec a_kb_delete_article[] = {req("kbId", text), req("articleId", text)};
constexpr ArgSpec a_kb_get_article_status[] = {req("kbId", text), req("articleId", text)};
// page and pageSize use hint, so a value of the wrong shape is treated as absent rather than
// failing the call.
constexpr ArgSpec a_kb_list_articles[] = {req("kbId", text), hint("page", i32), hint("pageSize", i32)};
constexpr ArgSpec a_kb_import_article_url[] = {req("kbId", text), req("body", record("ImportURLBody"))};
constexpr ArgSpec a_kb_import_article[] = {req("kbId", text), req("body", record("ImportArticleBody"))};
constexpr ArgSpec a_kb_delete_knowledge_base[] = {req("id", text)};
constexpr ArgSpec a_kb_update_knowledge_base[] = {req("id", text), req("body", record("KnowledgeBaseBody"))};
constexpr ArgSpec a_kb_create_knowledge_base[] = {req("body", record("KnowledgeBaseBody"))};
constexpr ArgSpec a_kb_get_knowledge_base[] = {req("id", text)};
constexpr ArgSpec a_restart_sidecar[] = {req("sidecar", text)};
constexpr ArgSpec a_sys_import[] = {req("path", file_path)};
constexpr ArgSpec a_sys_export[] = {req("path", file_path)};
constexpr ArgSpec a_open_publish_window[] = {req("contentId", i64), req("contentType", text)};
// Only the record id is required; range and bucket may both be left out.
constexpr ArgSpec a_get_record_metric_history[] = {req("rid", i64), opt("range", text), opt("bucket", text)};
constexpr ArgSpec a_bind_record_identity[] = {req("rid", i64), req("request", record("IdentityBindRequest"))};
constexpr ArgSpec a_retry_record_metrics[] = {req("rid", i64)};
constexpr ArgSpec a_retry_record_identity[] = {req("rid", i64)};
constexpr ArgSpec a_get_identity_candidates[] = {req("rid", i64)};
constexpr ArgSpec a_delete_record[] = {req("prid", i64)};
constexpr ArgSpec a_get_record_info[] = {req("prid", i64)};
// Every filter and paging argument is optional, so the command can be called with no arguments.
constexpr ArgSpec a_get_publish_records[] = {opt("status", u8), opt("recordType", u8), opt("size", i64),
                                             opt("current", i64)};
constexpr ArgSpec a_cancel_publish[] = {req("taskId", text)};
constexpr ArgSpec a_start_publish[] = {req("contentType", text), req("contentId", i64),
                                       req("request", record("PublishRequestBody"))};
// Both fields are optional, so a call may change only the name, only the avatar, or neither.
constexpr ArgSpec a_update_profile[] = {opt("name", text), opt("avatar", file_path)};
constexpr ArgSpec a_open_external_url[] = {req("url", text)};
constexpr ArgSpec a_set_user_sys[] = {req("settings", record("UserSysSettings"))};
constexpr ArgSpec a_detect_locale_via_proxy[] = {req("scheme", text), req("host", text), req("port", u16),
                                                 opt("username", text), opt("password", text)};
constexpr ArgSpec a_delete_fingerprint_template[] = {req("id", text)};
// Takes the same arguments as create_fingerprint_template, with a required id placed first to pick
// the template.
constexpr ArgSpec a_update_fingerprint_template[] = {req("id", text),
                                                     req("name", text),
                                                     opt("fingerprint", i64),
                                                     opt("platform", text),
                                                     opt("brand", text),
                                                     opt("lang", text),
                                                     opt("acceptLang", text),
                                                     opt("timezone", text),
                                                     opt("platformVersion", text),
                                                     opt("brandVersion", text),
                                                     opt("hardwareConcurrency", u32),
                                                     opt("gpuVendor", text),
                                                     opt("gpuRenderer", text),
                                                     opt("disableNonProxiedUdp", boolean),
                                                     opt("customArgs", list_of(record("CustomArg")))};
constexpr ArgSpec a_create_fingerprint_template[] = {req("name", text),
                                                     opt("fingerprint", i64),
                                                     opt("platform", text),
                                                     opt("brand", text),
                                                     opt("lang", text),
                                                     opt("acceptLang", text),
                                                     opt("timezone", text),
                                                     opt("platformVersion", text),
                                                     opt("brandVersion", text),
                                                     opt("hardwareConcurrency", u32),
                                                     opt("gpuVendor", text),
                                                     opt("gpuRenderer", text),
                                                     opt("disableNonProxiedUdp", boolean),
                                                     opt("customArgs", list_of(record("CustomArg")))};
constexpr ArgSpec a_export_proxies[] = {req("path", file_path)};
constexpr ArgSpec a_import_proxies[] = {req("path", file_path)};
constexpr ArgSpec a_check_proxy[] = {req("pid", u64)};
constexpr ArgSpec a_delete_proxy[] = {req("pid", u64)};
constexpr ArgSpec a_update_proxy[] = {req("pid", u64),  req("scheme", text),   req("host", text),
                                      req("port", u16), opt("username", text), opt("password", text)};
constexpr ArgSpec a_create_proxy[] = {req("scheme", text), req("host", text), req("port", u16),
                                      opt("username", text), opt("password", text)};
constexpr ArgSpec a_get_proxies[] = {opt("keyword", text), opt("health", text)};
constexpr ArgSpec a_delete_plat_set[] = {req("id", u64)};
constexpr ArgSpec a_toggle_plat_set_enable[] = {req("id", u64)};
constexpr ArgSpec a_set_plat_set_default[] = {req("id", u64)};
constexpr ArgSpec a_update_plat_set[] = {req("id", u64), req("name", text), req("description", text),
                                         req("platformId", u64), opt("setting", json)};
constexpr ArgSpec a_create_plat_set[] = {req("name", text), req("description", text), req("platformId", u64),
                                         opt("setting", json)};
constexpr ArgSpec a_get_plat_sets[] = {req("platformId", u64)};
// Same argument list as add_accounts_to_category: a category id and the account ids.
constexpr ArgSpec a_delete_accounts_in_category[] = {req("cid", u64), req("aids", list_of(u64))};
constexpr ArgSpec a_add_accounts_to_category[] = {req("cid", u64), req("aids", list_of(u64))};
constexpr ArgSpec a_set_account_categories[] = {req("aid", u64), req("cids", list_of(u64))};
constexpr ArgSpec a_delete_category[] = {req("cid", u64)};
constexpr ArgSpec a_update_category[] = {req("cid", u64), req("name", text), opt("description", text)};
constexpr ArgSpec a_create_category[] = {req("name", text), opt("description", text)};
constexpr ArgSpec a_x_auth_url[] = {opt("proxy", text)};
constexpr ArgSpec a_youtube_auth_url[] = {opt("proxy", text)};
constexpr ArgSpec a_set_account_remark[] = {req("aid", u64), req("remark", text)};
constexpr ArgSpec a_set_account_sort[] = {req("aid", u64), req("sort", u32)};
constexpr ArgSpec a_unbind_proxy[] = {req("aid", u64)};
constexpr ArgSpec a_bind_proxy[] = {req("accountId", u64), req("proxyId", u64)};
constexpr ArgSpec a_set_account_fingerprint[] = {req("aid", u64), req("flags", json)};
constexpr ArgSpec a_delete_account[] = {req("aid", u64)};
constexpr ArgSpec a_open_account_manager[] = {req("aids", list_of(u64))};
constexpr ArgSpec a_login_account[] = {req("platformId", u64), opt("proxy", text), opt("aid", u64)};
// tempId is optional here but required by save_article below.
constexpr ArgSpec a_prepare_save_article[] = {opt("tempId", i64),   req("title", text),
                                              req("desc", text),    req("files", list_of(file_path)),
                                              req("content", text), req("markdown", text)};
constexpr ArgSpec a_save_article[] = {req("tempId", i64),        req("title", text),
                                      req("desc", text),         req("files", list_of(file_path)),
                                      req("autoThumb", boolean), req("thumb", list_of(file_path))};
constexpr ArgSpec a_test_image_hosting_config[] = {req("body", record("ImageHostingConfig"))};
constexpr ArgSpec a_save_image_hosting_config[] = {req("body", record("ImageHostingConfig"))};
constexpr ArgSpec a_pandoc_output[] = {req("markdown", text), req("filePath", file_path)};
constexpr ArgSpec a_pandoc_input[] = {req("filePath", file_path)};
constexpr ArgSpec a_upload_image_bytes_to_daemon[] = {req("data", text), req("ext", text)};
constexpr ArgSpec a_save_image_bytes[] = {req("data", text), req("ext", text)};
constexpr ArgSpec a_upload_image_to_daemon[] = {req("sourcePath", file_path)};
constexpr ArgSpec a_save_image[] = {req("sourcePath", file_path)};
constexpr ArgSpec a_write_text_file_utf8[] = {req("path", file_path), req("content", text)};
constexpr ArgSpec a_read_text_file_utf8[] = {req("path", file_path)};
constexpr ArgSpec a_read_file_base64[] = {req("path", file_path)};
constexpr ArgSpec a_read_article_picture[] = {req("address", text)};
constexpr ArgSpec a_article_picture_addresses[] = {req("markdown", text)};
// replacements is taken as free-form JSON, so its shape is not checked against a record name.
constexpr ArgSpec a_replace_article_pictures[] = {req("markdown", text), req("replacements", json)};
constexpr ArgSpec a_write_export_picture[] = {req("folder", file_path), req("name", text), req("data", text)};
constexpr ArgSpec a_open_edit_video[] = {req("id", u64)};
constexpr ArgSpec a_open_edit_graph_text[] = {req("id", u64)};
constexpr ArgSpec a_open_article_editor[] = {opt("id", u64)};
constexpr ArgSpec a_delete_article[] = {req("id", u64)};
constexpr ArgSpec a_update_article[] = {req("id", u64), req("title", text), req("desc", text),
                                        req("files", list_of(file_path)), req("thumb", list_of(file_path))};
constexpr ArgSpec a_create_video[] = {req("title", text), req("desc", text), req("files", list_of(file_path)),
                                      req("thumb", list_of(file_path))};
constexpr ArgSpec a_create_graph_text[] = {req("title", text), req("desc", text), req("files", list_of(file_path)),
                                           req("thumb", list_of(file_path))};
constexpr ArgSpec a_create_article[] = {opt("title", text)};
constexpr ArgSpec a_get_article[] = {req("id", u64)};
constexpr ArgSpec a_get_article_list[] = {req("params", record("ArticleListParams"))};
constexpr ArgSpec a_mark_notification_read[] = {req("id", text)};
constexpr ArgSpec a_save_editor_style_config[] = {req("customCss", text)};
constexpr ArgSpec a_save_webhook_config[] = {req("body", record("SaveWebhookConfigBody"))};
constexpr ArgSpec a_update_settings[] = {req("input", record("UpdateSettingsInput"))};
constexpr ArgSpec a_verify_code[] = {req("code", text)};

// Registration order.
constexpr CommandDescriptor kCommands[] = {
    cmd("kb_rebuild_indexes_stream", "kb", kNone, kKb, kKbLane),
    hidden("kb_rebuild_indexes", "kb", a_kb_rebuild_indexes, kKb, kKbLane),
    cmd("kb_get_index_stats", "kb", kNone, kKb, kKbLane),
    hidden("kb_delete_prompt", "kb", a_kb_delete_prompt, kKb, kKbLane),
    hidden("kb_create_prompt", "kb", a_kb_create_prompt, kKb, kKbLane),
    hidden("kb_list_prompts", "kb", kNone, kKb, kKbLane),
    cmd("kb_generation_stats", "kb", a_kb_generation_stats, kKb, kKbLane),
    cmd("kb_list_generations", "kb", a_kb_list_generations, kKb, kKbLane),
    cmd("kb_stream_assist", "kb", a_kb_stream_assist, kKb, kKbLane),
    cmd("kb_stream_summary", "kb", a_kb_stream_summary, kKb, kKbLane),
    cmd("kb_stream_title", "kb", a_kb_stream_title, kKb, kKbLane),
    cmd("kb_generate_image", "kb", a_kb_generate_image, kKb, kKbLane),
    cmd("kb_generate_image_prompts", "kb", a_kb_generate_image_prompts, kKb, kKbLane),
    cmd("kb_generate_assist", "kb", a_kb_generate_assist, kKb, kKbLane),
    cmd("kb_generate_summary", "kb", a_kb_generate_summary, kKb, kKbLane),
    cmd("kb_generate_title", "kb", a_kb_generate_title, kKb, kKbLane),
    cmd("kb_test_llm", "kb", a_kb_test_llm, kKb, kKbLane),
    cmd("kb_discover_llm_models", "kb", a_kb_discover_llm_models, kKb, kKbLane),
    cmd("kb_activate_llm_config", "kb", a_kb_activate_llm_config, kKb, kKbLane),
    cmd("kb_delete_llm_config", "kb", a_kb_delete_llm_config, kKb, kKbLane),
    cmd("kb_latest_llm_config", "kb", kNone, kKb, kKbLane),
    cmd("kb_list_llm_configs", "kb", kNone, kKb, kKbLane),
    cmd("kb_create_llm_config", "kb", a_kb_create_llm_config, kKb, kKbLane),
    cmd("kb_search", "kb", a_kb_search, kKb, kKbLane),
    cmd("kb_delete_feed", "kb", a_kb_delete_feed, kKb, kKbLane),
    cmd("kb_set_feed_enabled", "kb", a_kb_set_feed_enabled, kKb, kKbLane),
    cmd("kb_fetch_feed", "kb", a_kb_fetch_feed, kKb, kKbLane),
    hidden("kb_get_feed", "kb", a_kb_get_feed, kKb, kKbLane),
    cmd("kb_list_feeds", "kb", a_kb_list_feeds, kKb, kKbLane),
    cmd("kb_create_feed", "kb", a_kb_create_feed, kKb, kKbLane),
    cmd("kb_delete_article", "kb", a_kb_delete_article, kKb, kKbLane),
    cmd("kb_get_article_status", "kb", a_kb_get_article_status, kKb, kKbLane),
    cmd("kb_list_articles", "kb", a_kb_list_articles, kKb, kKbLane),
    cmd("kb_import_article_url", "kb", a_kb_import_article_url, kKb, kKbLane),
    cmd("kb_import_article", "kb", a_kb_import_article, kKb, kKbLane),
    cmd("kb_delete_knowledge_base", "kb", a_kb_delete_knowledge_base, kKb, kKbLane),
    cmd("kb_update_knowledge_base", "kb", a_kb_update_knowledge_base, kKb, kKbLane),
    cmd("kb_create_knowledge_base", "kb", a_kb_create_knowledge_base, kKb, kKbLane),
    cmd("kb_get_knowledge_base", "kb", a_kb_get_knowledge_base, kKb, kKbLane),
    cmd("kb_list_knowledge_bases", "kb", kNone, kKb, kKbLane),
    cmd("kb_inject_master_key", "kb", kNone, kKb, kKbLane),
    hidden("kb_health", "kb", kNone, kKb, kKbLane),
    cmd("kb_get_database_health", "kb", kNone, kKb, kKbLane),
    cmd("kb_get_connection", "kb", kNone, kKb, kLocalLane),
    cmd("open_data_dir", "sys", kNone, kShell, kLocalLane),
    cmd("sys_import", "sys", a_sys_import, kShell, kDaemonLane),
    cmd("sys_export", "sys", a_sys_export, kShell, kDaemonLane),
    cmd("open_publish_window", "publish", a_open_publish_window, kPublishing, kLocalLane),
    cmd("get_record_metric_history", "publish", a_get_record_metric_history, kPublishing, kDaemonLane),
    cmd("bind_record_identity", "publish", a_bind_record_identity, kPublishing, kDaemonLane),
    cmd("retry_record_metrics", "publish", a_retry_record_metrics, kPublishing, kDaemonLane),
    cmd("retry_record_identity", "publish", a_retry_record_identity, kPublishing, kDaemonLane),
    cmd("get_identity_candidates", "publish", a_get_identity_candidates, kPublishing, kDaemonLane),
    cmd("delete_record", "publish", a_delete_record, kPublishing, kDaemonLane),
    cmd("get_record_info", "publish", a_get_record_info, kPublishing, kDaemonLane),
    cmd("get_publish_records", "publish", a_get_publish_records, kPublishing, kDaemonLane),
    cmd("cancel_publish", "publish", a_cancel_publish, kPublishing, kDaemonLane),
    cmd("start_publish", "publish", a_start_publish, kPublishing, kDaemonLane),
    cmd("update_profile", "user", a_update_profile, kShell, kDaemonLane),
    cmd("get_overview", "dashboard", kNone, kPublishing, kDaemonLane),
    cmd("get_dashboard", "dashboard", kNone, kPublishing, kDaemonLane),
    cmd("open_external_url", "browser", a_open_external_url, kBrowser, kLocalLane),
    cmd("set_user_sys", "browser", a_set_user_sys, kBrowser, kDaemonLane),
    cmd("get_user_sys", "browser", kNone, kBrowser, kDaemonLane),
    cmd("detect_locale_via_proxy", "fingerprint", a_detect_locale_via_proxy, kBrowser, kHostsLane),
    cmd("delete_fingerprint_template", "fingerprint", a_delete_fingerprint_template, kBrowser, kQuickLane),
    cmd("update_fingerprint_template", "fingerprint", a_update_fingerprint_template, kBrowser, kQuickLane),
    cmd("create_fingerprint_template", "fingerprint", a_create_fingerprint_template, kBrowser, kQuickLane),
    cmd("get_fingerprint_templates", "fingerprint", kNone, kBrowser, kQuickLane),
    cmd("export_proxies", "proxy", a_export_proxies, kBrowser, kDaemonLane),
    cmd("import_proxies", "proxy", a_import_proxies, kBrowser, kDaemonLane),
    hidden("batch_check_proxies", "proxy", kNone, kBrowser, kDaemonLane),
    cmd("check_proxy", "proxy", a_check_proxy, kBrowser, kDaemonLane),
    cmd("delete_proxy", "proxy", a_delete_proxy, kBrowser, kDaemonLane),
    cmd("update_proxy", "proxy", a_update_proxy, kBrowser, kDaemonLane),
    cmd("create_proxy", "proxy", a_create_proxy, kBrowser, kDaemonLane),
    cmd("get_proxies", "proxy", a_get_proxies, kBrowser, kDaemonLane),
    cmd("delete_plat_set", "plat_set", a_delete_plat_set, kAccounts, kDaemonLane),
    cmd("toggle_plat_set_enable", "plat_set", a_toggle_plat_set_enable, kAccounts, kDaemonLane),
    cmd("set_plat_set_default", "plat_set", a_set_plat_set_default, kAccounts, kDaemonLane),
    cmd("update_plat_set", "plat_set", a_update_plat_set, kAccounts, kDaemonLane),
    cmd("create_plat_set", "plat_set", a_create_plat_set, kAccounts, kDaemonLane),
    cmd("get_plat_sets", "plat_set", a_get_plat_sets, kAccounts, kDaemonLane),
    cmd("delete_accounts_in_category", "category", a_delete_accounts_in_category, kAccounts, kDaemonLane),
    cmd("add_accounts_to_category", "category", a_add_accounts_to_category, kAccounts, kDaemonLane),
    cmd("set_account_categories", "category", a_set_account_categories, kAccounts, kDaemonLane),
    cmd("delete_category", "category", a_delete_category, kAccounts, kDaemonLane),
    cmd("update_category", "category", a_update_category, kAccounts, kDaemonLane),
    cmd("create_category", "category", a_create_category, kAccounts, kDaemonLane),
    cmd("get_categories", "category", kNone, kAccounts, kDaemonLane),
    cmd("oauth_auth_res", "account", kNone, kAccounts, kDaemonLane),
    cmd("x_auth_url", "account", a_x_auth_url, kAccounts, kDaemonLane),
    cmd("youtube_auth_url", "account", a_youtube_auth_url, kAccounts, kDaemonLane),
    cmd("set_account_remark", "account", a_set_account_remark, kAccounts, kDaemonLane),
    cmd("set_account_sort", "account", a_set_account_sort, kAccounts, kDaemonLane),
    cmd("unbind_proxy", "account", a_unbind_proxy, kAccounts, kDaemonLane),
    cmd("bind_proxy", "account", a_bind_proxy, kAccounts, kDaemonLane),
    cmd("set_account_fingerprint", "account", a_set_account_fingerprint, kAccounts, kDaemonLane),
    cmd("delete_account", "account", a_delete_account, kAccounts, kDaemonLane),
    cmd("open_account_manager", "account", a_open_account_manager, kAccounts, kDaemonLane),
    cmd("login_account", "account", a_login_account, kAccounts, kDaemonLane),
    cmd("get_accounts", "account", kNone, kAccounts, kDaemonLane),
    cmd("get_platforms", "platform", kNone, kAccounts, kDaemonLane),
    cmd("prepare_save_article", "article", a_prepare_save_article, kArticles, kDaemonLane),
    cmd("save_article", "article", a_save_article, kArticles, kDaemonLane),
    cmd("get_pending_save_data", "article", kNone, kArticles, kQuickLane),
    cmd("test_image_hosting_config", "image_hosting", a_test_image_hosting_config, kArticles, kDaemonLane),
    cmd("save_image_hosting_config", "image_hosting", a_save_image_hosting_config, kArticles, kDaemonLane),
    cmd("get_image_hosting_config", "image_hosting", kNone, kArticles, kDaemonLane),
    cmd("pandoc_output", "editor", a_pandoc_output, kArticles, kDaemonLane),
    cmd("pandoc_input", "editor", a_pandoc_input, kArticles, kDaemonLane),
    cmd("upload_image_bytes_to_daemon", "editor", a_upload_image_bytes_to_daemon, kArticles, kDaemonLane),
    cmd("save_image_bytes", "editor", a_save_image_bytes, kArticles, kLocalLane),
    cmd("upload_image_to_daemon", "editor", a_upload_image_to_daemon, kArticles, kDaemonLane),
    hidden("save_image", "editor", a_save_image, kArticles, kLocalLane),
    cmd("write_text_file_utf8", "editor", a_write_text_file_utf8, kArticles, kLocalLane),
    cmd("read_text_file_utf8", "editor", a_read_text_file_utf8, kArticles, kLocalLane),
    hidden("read_file_base64", "article", a_read_file_base64, kArticles, kLocalLane),
    by_args(cmd("read_article_picture", "editor", a_read_article_picture, kArticles, kLocalLane),
            picture_lane),
    cmd("article_picture_addresses", "editor", a_article_picture_addresses, kArticles, kLocalLane),
    cmd("replace_article_pictures", "editor", a_replace_article_pictures, kArticles, kLocalLane),
    cmd("write_export_picture", "editor", a_write_export_picture, kArticles, kLocalLane),
    cmd("open_edit_video", "article", a_open_edit_video, kArticles, kLocalLane),
    cmd("open_edit_graph_text", "article", a_open_edit_graph_text, kArticles, kLocalLane),
    cmd("open_create_video", "article", kNone, kArticles, kLocalLane),
    cmd("open_create_graph_text", "article", kNone, kArticles, kLocalLane),
    cmd("open_article_editor", "article", a_open_article_editor, kArticles, kLocalLane),
    cmd("delete_article", "article", a_delete_article, kArticles, kDaemonLane),
    cmd("update_article", "article", a_update_article, kArticles, kDaemonLane),
    cmd("create_video", "article", a_create_video, kArticles, kDaemonLane),
    cmd("create_graph_text", "article", a_create_graph_text, kArticles, kDaemonLane),
    hidden("create_article", "article", a_create_article, kArticles, kDaemonLane),
    cmd("get_article", "article", a_get_article, kArticles, kDaemonLane),
    cmd("get_article_list", "article", a_get_article_list, kArticles, kDaemonLane),
    cmd("show_main_window", "server", kNone, kShell, kLocalLane),
    hidden("get_daemon_status", "server", kNone, kShell, kQuickLane),
    by_args(cmd("restart_sidecar", "server", a_restart_sidecar, kSidecars, kDaemonLane), restart_lane),
    cmd("get_server_status", "server", kNone, kShell, kQuickLane),
    cmd("clear_all_notifications", "notifications", kNone, kSidecars, kQuickLane),
    cmd("clear_read_notifications", "notifications", kNone, kSidecars, kQuickLane),
    cmd("mark_all_read", "notifications", kNone, kSidecars, kQuickLane),
    cmd("mark_notification_read", "notifications", a_mark_notification_read, kSidecars, kQuickLane),
    cmd("get_notifications", "notifications", kNone, kSidecars, kQuickLane),
    cmd("cancel_pandoc_install", "pandoc", kNone, kSidecars, kQuickLane),
    cmd("install_pandoc", "pandoc", kNone, kSidecars, kHostsLane),
    cmd("get_pandoc_status", "pandoc", kNone, kSidecars, kLocalLane),
    cmd("cancel_sidecar_update", "sidecar_update", kNone, kUpdates, kQuickLane),
    cmd("install_sidecar_update", "sidecar_update", kNone, kUpdates, kHostsLane),
    cmd("check_sidecar_update", "sidecar_update", kNone, kUpdates, kHostsLane),
    cmd("get_sidecar_versions", "sidecar_update", kNone, kUpdates, kLocalLane),
    cmd("install_update", "updater", kNone, kUpdates, kHostsLane),
    cmd("check_for_update", "updater", kNone, kUpdates, kHostsLane),
    cmd("save_editor_style_config", "editor_style", a_save_editor_style_config, kArticles, kDaemonLane),
    cmd("get_editor_style_config", "editor_style", kNone, kArticles, kDaemonLane),
    cmd("test_webhook", "webhook", kNone, kPublishing, kDaemonLane),
    cmd("save_webhook_config", "webhook", a_save_webhook_config, kPublishing, kDaemonLane),
    cmd("get_webhook_config", "webhook", kNone, kPublishing, kDaemonLane),
    cmd("update_settings", "settings", a_update_settings, kShell, kQuickLane),
    cmd("get_settings", "settings", kNone, kShell, kQuickLane),
    cmd("clear_auth_state", "auth", kNone, kShell, kDaemonLane),
    cmd("refresh_user_info", "auth", kNone, kShell, kDaemonLane),
    cmd("get_user_info", "auth", kNone, kShell, kDaemonLane),
    cmd("verify_code", "auth", a_verify_code, kShell, kDaemonLane),
    {"get_system_info", "system information", kNone, true, kShell, false, kQuickLane},
};

// The row count, which the static assert pins and kByName uses as its size.
constexpr std::size_t kCount = std::size(kCommands);
// Bounds on command-name length that find_command checks before searching. In the current table,
// kb_search has 9 characters and upload_image_bytes_to_daemon has 28.
constexpr std::size_t kShortestName = 9;
constexpr std::size_t kLongestName = 28;

// Without this check, a row with a name outside the bounds would be registered but never found,
// because find_command rejects its name by length before searching.
constexpr bool names_within_bounds() {
    return std::ranges::all_of(kCommands, [](const CommandDescriptor& c) {
        return c.name.size() >= kShortestName && c.name.size() <= kLongestName;
    });
}

// A pairwise compare done at compile time, so its quadratic cost never reaches run time. A
// duplicate would give the binary search in find_command two equal keys and make the match depend
// on sort order.
constexpr bool names_unique() {
    for (std::size_t i = 0; i < kCount; ++i)
        for (std::size_t j = i + 1; j < kCount; ++j)
            if (kCommands[i].name == kCommands[j].name) return false;
    return true;
}

// For each row: every argument key is non-empty and unique within its row, so find_arg's first
// match is the only match. The equality test fails in both wrong cases: a Record with an empty
// name, or a non-Record that carries a name.
constexpr bool arg_keys_unique_and_records_named() {
    for (const auto& c : kCommands) {
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            if (c.args[i].key.empty()) return false;
            if ((c.args[i].type.kind == ArgKind::Record) == c.args[i].type.record.empty()) return false;
            for (std::size_t j = i + 1; j < c.args.size(); ++j)
                if (c.args[i].key == c.args[j].key) return false;
        }
    }
    return true;
}

// The match must hold both ways. Every row except get_system_info must have synchronous false, and
// get_system_info must have it true.
constexpr bool only_system_info_is_synchronous() {
    return std::ranges::all_of(
        kCommands, [](const CommandDescriptor& c) { return c.synchronous == (c.name == "get_system_info"); });
}

// Adding or removing a row means updating this count. kByName stores positions as std::uint8_t, so
// the count must also stay at 256 or below.
static_assert(kCount == 164);
static_assert(names_within_bounds(), "the length check in find_command relies on these bounds");
static_assert(names_unique());
static_assert(arg_keys_unique_and_records_named());
static_assert(only_system_info_is_synchronous());

// Positions of the commands sorted by name, for a binary search.
constexpr auto kByName = [] {
    // Positions rather than descriptors are sorted, so kCommands keeps its registration order for
    // command_table.
    std::array<std::uint8_t, kCount> order{};
    // The narrowing cast is exact only while every index fits in eight bits, which holds for the
    // pinned count of 164.
    for (std::size_t i = 0; i < kCount; ++i) order[i] = static_cast<std::uint8_t>(i);
    // Sorts by the row's name with a projection, using std::string_view's lexicographic order.
    // find_command must search with this same projection and order.
    std::ranges::sort(order, {}, [](std::uint8_t i) { return kCommands[i].name; });
    return order;
}();

// Record is left out on purpose. describe uses the record's own name for it, so the empty result
// here is never printed.
std::string_view scalar_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
            return "text";
        case ArgKind::Bool:
            return "bool";
        case ArgKind::Int64:
            return "int64";
        case ArgKind::UInt64:
            return "uint64";
        case ArgKind::Int32:
            return "int32";
        case ArgKind::UInt32:
            return "uint32";
        case ArgKind::UInt16:
            return "uint16";
        case ArgKind::UInt8:
            return "uint8";
        case ArgKind::Json:
            return "JSON";
        case ArgKind::Record:
            break;
    }
    return {};
}

}  // namespace

// A linear search over the row's own arguments, in the order they are taken. Returns nullptr when
// the key is absent, which always happens for a row built with kNone.
const ArgSpec* CommandDescriptor::find_arg(std::string_view key) const {
    const auto it = std::ranges::find(args, key, &ArgSpec::key);
    return it == args.end() ? nullptr : &*it;
}

// The span covers the whole static array, so it stays valid for the life of the program.
std::span<const CommandDescriptor> command_table() {
    return kCommands;
}

// The length check rejects most unknown names without a search. For example, "get_foo" has 7
// characters and fails at once.
const CommandDescriptor* find_command(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    // lower_bound returns the first sorted position whose name is not less than the query. That
    // position only matches if the names are equal, which is why the next line compares them.
    const auto it =
        std::ranges::lower_bound(kByName, name, {}, [](std::uint8_t i) { return kCommands[i].name; });
    // For example, "kb_searchx" lands past "kb_search" on some other name, fails the equality test
    // and yields nullptr. A query above every name lands on end().
    if (it == kByName.end() || kCommands[*it].name != name) return nullptr;
    return &kCommands[*it];
}

// Builds the display text for an argument type. For example, opt("customArgs",
// list_of(record("CustomArg"))) gives "[CustomArg]?", and req("port", u16) gives "uint16".
std::string describe(const ArgType& type, bool optional) {
    std::string out(type.kind == ArgKind::Record ? type.record : scalar_name(type.kind));
    // The brackets go on before the "?" is added, so the optional mark applies to the whole list,
    // not to its items.
    if (type.list) out = "[" + out + "]";
    if (optional) out += "?";
    return out;
}

}  // namespace qv::app
