#include "commands/kb.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "http/client.hpp"
#include "models/kb.hpp"
#include "server/client.hpp"
#include "server/kb_sse.hpp"
#include "server/master_key.hpp"
#include "server/query_params.hpp"
#include "server/sidecar_clients.hpp"

namespace qv::app {

namespace {

using json::RawJson;
using Result = AppResult<json::Text>;

constexpr std::string_view kRebuildRunning = "索引重建已在进行中，请勿重复触发";

// A command's result from JSON text written by a codec or passed through from the service.
Result text_result(const std::string& json_text) { return json::Text::from_written(json_text); }

// The envelope's data unchanged, JSON null when the envelope carries none.
Result data_result(const DaemonResult<RawJson>& reply) {
    if (!reply) return std::unexpected(reply.error());
    return text_result(reply->has_value() ? (*reply)->text : std::string("null"));
}

// A free value from the page, sent as the page wrote it.
RawJson payload(const Args& args, std::string_view key) { return RawJson{std::string(args.raw(key))}; }

std::string seg(const Args& args, std::string_view key) { return path_segment(args.get<std::string>(key)); }

std::string base_path(const Args& args, std::string_view key = "kbId") {
    return "/api/v1/knowledge-bases/" + seg(args, key);
}

// Every forwarder: the client first (nothing is sent while the service is not ready), then one
// request whose envelope data is the result.
template <class F>
CommandBody forward(F send) {
    return [send = std::move(send)](const Args& args, AppState& state) -> Result {
        auto client = kb_client_from_state(state);
        if (!client) return std::unexpected(client.error());
        return data_result(send(args, *client));
    };
}

CommandBody get_route(std::string path) {
    return forward([path = std::move(path)](const Args&, const DaemonClient& kb) { return kb.get<RawJson>(path); });
}

CommandBody post_payload(std::string path) {
    return forward([path = std::move(path)](const Args& args, const DaemonClient& kb) {
        return kb.post<RawJson>(path, payload(args, "payload"));
    });
}

std::string generations_query(const GenerationsQuery& q, bool paging) {
    QueryParamsBuilder b;
    b.add_optional("knowledge_base_id", q.knowledge_base_id)
        .add_optional("type", q.type)
        .add_optional("status", q.status)
        .add_optional("since", q.since);
    if (paging) b.add_optional("current", q.current).add_optional("size", q.size);
    return b.build();
}

// One page of the service's knowledge-base list, its rows kept as the service wrote them.
struct BasePage {
    std::int64_t total = 0;
    std::optional<std::vector<RawJson>> list;
};

}  // namespace
}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::BasePage> {
    using T = qv::app::BasePage;
    static constexpr std::string_view name = "BasePage";
    static inline const auto fields = std::tuple{defaulted("total", &T::total), optional("list", &T::list)};
};

namespace qv::app {
namespace {

// The service answers one page of bases at a time; the page shows them all.
constexpr std::uint32_t kBasePageSize = 100;
constexpr std::uint32_t kMaxBasePages = 10000;

Result list_all_bases(const DaemonClient& kb) {
    BasePage all;
    std::vector<RawJson> rows;
    for (std::uint32_t page = 1; page <= kMaxBasePages; ++page) {
        const std::string query = QueryParamsBuilder()
                                      .add_optional("current", std::optional<std::uint32_t>(page))
                                      .add_optional("size", std::optional<std::uint32_t>(kBasePageSize))
                                      .build();
        auto reply = kb.get_with_query<BasePage>("/api/v1/knowledge-bases", query);
        if (!reply) return std::unexpected(reply.error());
        BasePage got = std::move(*reply).value_or(BasePage{});
        all.total = got.total;
        const std::size_t n = got.list ? got.list->size() : 0;
        if (got.list) std::move(got.list->begin(), got.list->end(), std::back_inserter(rows));
        if (n < kBasePageSize || static_cast<std::int64_t>(rows.size()) >= all.total) break;
    }
    if (!rows.empty()) all.list = std::move(rows);
    return text_result(json::write(all));
}

// The service answers "/ping" without a token; anything but a 2xx within 2 s is "not up".
bool ping(std::uint16_t port) {
    http::Request req{.method = "GET", .url = fmt::format("http://127.0.0.1:{}/ping", port)};
    req.total_timeout = std::chrono::seconds(2);
    req.proxy = http::ProxyProfile::direct();
    auto reply = http::send(req);
    return reply && reply->head.status >= 200 && reply->head.status <= 299;
}

KbConnectionInfo connection_info(AppState& state) {
    return state.kb_data.with([](const KbServerData& d) {
        // The last port stays known after the service ended, but it is not ready until it says so again.
        return KbConnectionInfo{d.port.has_value() && d.token.has_value() && !d.output_ended, d.port,
                                d.master_key_injected};
    });
}

// The blocking rebuild's reply: the envelope of a refused request, or the stream of an accepted one,
// whose last "complete" record is the result and whose "error" record fails it.
Result rebuild_result(const std::string& body) {
    if (read_daemon_response<RawJson>(body)) return data_result(DaemonClient::unwrap<RawJson>(body));
    const RebuildOutcome outcome = read_rebuild_reply(body);
    if (outcome.last_error) return std::unexpected(AppError::message(outcome.last_error->message));
    if (outcome.last_complete) return text_result(json::write(*outcome.last_complete));
    return data_result(DaemonClient::unwrap<RawJson>(body));  // the envelope's parse failure
}

}  // namespace

void install_kb_commands(CommandRegistry& reg, shell::EventSink& sink, TaskThreads& tasks) {
    RecordChecks& records = reg.records();
    records.add<KnowledgeBaseBody>();
    records.add<ImportArticleBody>();
    records.add<ImportURLBody>();
    records.add<CreateFeedBody>();
    records.add<FetchFeedBody>();
    records.add<LLMConfigBody>();
    records.add<LLMModelsBody>();
    records.add<GenerationsQuery>();

    // Index, prompts and history.
    reg.set("kb_get_index_stats", get_route("/api/v1/system/index-stats"));
    reg.set("kb_get_database_health", get_route("/api/v1/system/health"));
    reg.set("kb_list_prompts", get_route("/api/v1/prompts"));
    reg.set("kb_create_prompt", post_payload("/api/v1/prompts"));
    reg.set("kb_delete_prompt", forward([](const Args& a, const DaemonClient& kb) {
                return kb.del<RawJson>("/api/v1/prompts/" + seg(a, "id"));
            }));
    // The totals take no paging: the stats route would read none of it.
    reg.set("kb_generation_stats", forward([](const Args& a, const DaemonClient& kb) {
                return kb.get_with_query<RawJson>("/api/v1/generations/stats",
                                                  generations_query(a.get<GenerationsQuery>("query"), false));
            }));
    reg.set("kb_list_generations", forward([](const Args& a, const DaemonClient& kb) {
                return kb.get_with_query<RawJson>("/api/v1/generations",
                                                  generations_query(a.get<GenerationsQuery>("query"), true));
            }));

    // One-shot generation and images.
    reg.set("kb_generate_title", post_payload("/api/v1/generate/title"));
    reg.set("kb_generate_summary", post_payload("/api/v1/generate/summary"));
    reg.set("kb_generate_assist", post_payload("/api/v1/generate/assist"));
    reg.set("kb_generate_image_prompts", post_payload("/api/v1/generate/image-prompts"));
    reg.set("kb_generate_image", post_payload("/api/v1/generate/image"));

    // Streams: the connection is looked up here, the rest is the task's.
    for (auto [name, path] : {std::pair{"kb_stream_title", "/api/v1/generate/title/stream"},
                              std::pair{"kb_stream_summary", "/api/v1/generate/summary/stream"},
                              std::pair{"kb_stream_assist", "/api/v1/generate/assist/stream"}}) {
        reg.set(name, [&sink, &tasks, path = std::string(path)](const Args& a, AppState& state) -> Result {
            auto conn = state.get_kb_connection_info();
            if (!conn) return std::unexpected(conn.error());
            return text_result(json::write(spawn_stream(tasks, sink, *conn, path, payload(a, "payload").text)));
        });
    }

    // Rebuilds. The stream command looks the connection up before it claims the flag, so a service
    // that is not ready leaves the flag alone; its task releases the flag.
    reg.set("kb_rebuild_indexes_stream", [&sink, &tasks](const Args&, AppState& state) -> Result {
        auto conn = state.get_kb_connection_info();
        if (!conn) return std::unexpected(conn.error());
        if (!claim_rebuild(state)) return std::unexpected(AppError::message(std::string(kRebuildRunning)));
        auto flag = state.kb_rebuilding;
        const bool started = tasks.spawn([&sink, conn = *conn, flag](const CancelToken& cancel) {
            stream_rebuild_indexes(sink, conn, flag, cancel);
        });
        if (!started) {
            flag->store(false);
            return std::unexpected(AppError::message("SSE 连接失败: 无法启动重建任务"));
        }
        return nlohmann::json(nullptr);
    });
    reg.set("kb_rebuild_indexes", [](const Args& a, AppState& state) -> Result {
        const RebuildIndexesBody body{a.get<std::int32_t>("newDim")};
        if (!claim_rebuild(state)) return std::unexpected(AppError::message(std::string(kRebuildRunning)));
        struct Release {
            AppState& state;
            ~Release() { state.kb_rebuilding->store(false); }
        } release{state};
        auto client = kb_client_from_state(state);
        if (!client) return std::unexpected(client.error());
        auto text = client->post_for_text("/api/v1/system/rebuild-indexes", json::write(body));
        if (!text) return std::unexpected(text.error());
        return rebuild_result(*text);
    });

    // Provider configurations. The bodies carry provider keys and are never logged.
    reg.set("kb_test_llm", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>("/api/v1/config/llm/test", a.get<LLMConfigBody>("payload"));
            }));
    reg.set("kb_discover_llm_models", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>("/api/v1/config/llm/models", a.get<LLMModelsBody>("payload"));
            }));
    reg.set("kb_create_llm_config", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>("/api/v1/config/llm", a.get<LLMConfigBody>("body"));
            }));
    reg.set("kb_activate_llm_config", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>("/api/v1/config/llm/" + seg(a, "id") + "/activate", RawJson{"{}"});
            }));
    reg.set("kb_delete_llm_config", forward([](const Args& a, const DaemonClient& kb) {
                return kb.del<RawJson>("/api/v1/config/llm/" + seg(a, "id"));
            }));
    reg.set("kb_latest_llm_config", get_route("/api/v1/config/llm/latest"));
    reg.set("kb_list_llm_configs", get_route("/api/v1/config/llm"));

    // Knowledge bases and search.
    reg.set("kb_list_knowledge_bases", [](const Args&, AppState& state) -> Result {
        auto client = kb_client_from_state(state);
        if (!client) return std::unexpected(client.error());
        return list_all_bases(*client);
    });
    reg.set("kb_get_knowledge_base", forward([](const Args& a, const DaemonClient& kb) {
                return kb.get<RawJson>(base_path(a, "id"));
            }));
    reg.set("kb_create_knowledge_base", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>("/api/v1/knowledge-bases", a.get<KnowledgeBaseBody>("body"));
            }));
    reg.set("kb_update_knowledge_base", forward([](const Args& a, const DaemonClient& kb) {
                return kb.put<RawJson>(base_path(a, "id"), a.get<KnowledgeBaseBody>("body"));
            }));
    reg.set("kb_delete_knowledge_base", forward([](const Args& a, const DaemonClient& kb) {
                return kb.del<RawJson>(base_path(a, "id"));
            }));
    reg.set("kb_search", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>(base_path(a) + "/search", payload(a, "payload"));
            }));

    // Articles.
    reg.set("kb_import_article", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>(base_path(a) + "/articles", a.get<ImportArticleBody>("body"));
            }));
    reg.set("kb_import_article_url", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>(base_path(a) + "/articles/import-url", a.get<ImportURLBody>("body"));
            }));
    reg.set("kb_list_articles", forward([](const Args& a, const DaemonClient& kb) {
                const std::string query = QueryParamsBuilder()
                                              .add_optional("current", a.optional<std::int32_t>("page"))
                                              .add_optional("size", a.optional<std::int32_t>("pageSize"))
                                              .build();
                return kb.get_with_query<RawJson>(base_path(a) + "/articles", query);
            }));
    reg.set("kb_get_article_status", forward([](const Args& a, const DaemonClient& kb) {
                return kb.get<RawJson>(base_path(a) + "/articles/" + seg(a, "articleId") + "/status");
            }));
    reg.set("kb_delete_article", forward([](const Args& a, const DaemonClient& kb) {
                return kb.del<RawJson>(base_path(a) + "/articles/" + seg(a, "articleId"));
            }));

    // Feeds.
    auto feed_path = [](const Args& a) { return base_path(a) + "/feeds/" + seg(a, "feedId"); };
    reg.set("kb_create_feed", forward([](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>(base_path(a) + "/feeds", a.get<CreateFeedBody>("body"));
            }));
    reg.set("kb_list_feeds", forward([](const Args& a, const DaemonClient& kb) {
                const std::string query = QueryParamsBuilder()
                                              .add_optional("current", a.optional<std::int32_t>("current"))
                                              .add_optional("size", a.optional<std::int32_t>("size"))
                                              .build();
                return kb.get_with_query<RawJson>(base_path(a) + "/feeds", query);
            }));
    reg.set("kb_get_feed", forward([feed_path](const Args& a, const DaemonClient& kb) {
                return kb.get<RawJson>(feed_path(a));
            }));
    reg.set("kb_set_feed_enabled", forward([feed_path](const Args& a, const DaemonClient& kb) {
                return kb.put<RawJson>(feed_path(a) + "/enabled", SetFeedEnabledBody{a.get<bool>("enabled")});
            }));
    reg.set("kb_fetch_feed", forward([feed_path](const Args& a, const DaemonClient& kb) {
                return kb.post<RawJson>(feed_path(a) + "/fetch", a.get<FetchFeedBody>("body"));
            }));
    reg.set("kb_delete_feed", forward([feed_path](const Args& a, const DaemonClient& kb) {
                return kb.del<RawJson>(feed_path(a));
            }));

    // The connection itself.
    reg.set("kb_inject_master_key", [](const Args&, AppState& state) -> Result {
        inject_master_key_if_logged_in(state);
        return nlohmann::json(state.kb_data.with([](const KbServerData& d) { return d.master_key_injected; }));
    });
    reg.set("kb_health", [](const Args&, AppState& state) -> Result {
        auto conn = state.get_kb_connection_info();
        if (!conn) return std::unexpected(conn.error());
        return nlohmann::json(ping(conn->port));
    });
    reg.set("kb_get_connection", [](const Args&, AppState& state) -> Result {
        return text_result(json::write(connection_info(state)));
    });
}

}  // namespace qv::app
