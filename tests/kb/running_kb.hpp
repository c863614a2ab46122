#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "db/pool.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/scripted_server.hpp"

namespace qv::test {

// A configuration of `provider` as a custom service, declaring `dim` for its embedding model as the
// advanced form or the wizard would save it.
inline nlohmann::json embedding_config(const FakeProvider& provider, int dim) {
    return {{"provider", "custom"},
            {"api_key", "sk-test-key-0123456789"},
            {"base_url", provider.base_url()},
            {"model", "chat-model"},
            {"embed_model", "bge-m3"},
            {"embed_dim", dim}};
}

// A running service with the master key, one knowledge base and a web server for its fetches.
struct RunningKb {
    KbService kb;
    ScriptedServer web;
    std::string base;
    RunningKb() {
        kb.set_master_key();
        base = kb.data("POST", "/api/v1/knowledge-bases", {{"name", "b"}})["id"].get<std::string>();
    }
    std::string articles() const { return "/api/v1/knowledge-bases/" + base + "/articles"; }
    std::string feeds() const { return "/api/v1/knowledge-bases/" + base + "/feeds"; }
    nlohmann::json subscribe(const std::string& path, const std::string& body) {
        web.route(path, Reply(200).header("Content-Type", "application/rss+xml").body(body));
        return kb.call("POST", feeds(), {{"url", web.url(path)}, {"fetch_now", true}});
    }
    std::filesystem::path database() const { return kb.home().path() / ".Quorvane" / "kb.db"; }
    // SQL run on the service's database while the service is stopped; the key is given again.
    void restart_after(const std::string& sql) {
        kb.restart([&] {
            auto pool = qv::kb::db::open(database());
            if (!pool) throw std::runtime_error(pool.error().text());
            (*pool)->acquire()->exec(sql);
            (*pool)->close();
        });
        kb.set_master_key();
    }
};

}  // namespace qv::test
