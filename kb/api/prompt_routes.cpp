/*
 * Registers the create, list, get-by-id and delete endpoints for prompt templates on the v1
 * "/prompts" group. Each one is a thin handler over the prompt repository, which every handler
 * captures by value. A request body binds through the Record specialisation below. A stored record
 * reaches the reply by being written with the project's JSON codec and then parsed back into an
 * ordered object.
 */
#include "api/prompt_routes.hpp"

#include "api/binding.hpp"
#include "api/envelope.hpp"
#include "prompt/store.hpp"

namespace qv::kb::api {

namespace {

struct CreateTemplateRequest {
    std::string name;
    std::string platform;
    std::string template_text;
};

// The record is written to text and parsed again, so the reply keeps the key order of the written
// text.
nlohmann::ordered_json as_json(const auto& record) { return nlohmann::ordered_json::parse(json::write(record)); }

}  // namespace

}  // namespace qv::kb::api

template <>
struct qv::json::Record<qv::kb::api::CreateTemplateRequest> {
    using T = qv::kb::api::CreateTemplateRequest;
    static constexpr std::string_view name = "createTplReq";
    static inline const auto fields = std::tuple{
        defaulted("name", &T::name),
        defaulted("platform", &T::platform),
        defaulted("template", &T::template_text),
    };
};

namespace qv::kb::api {

void register_prompts(Api& api) {
    auto repo = api.deps.prompts;
    auto g = api.v1().group("/prompts");
    g.post("", [repo](Context& c) {
        auto req = bind_record<CreateTemplateRequest>(c);
        // A name and a template text are required. The platform may be empty.
        if (!req || req->name.empty() || req->template_text.empty()) return bad_request(c);
        auto created = repo->create(req->name, req->platform, req->template_text);
        if (!created) return failed(c, created.error());
        ok(c, as_json(*created));
    });
    g.get("", [repo](Context& c) {
        auto all = repo->list();
        if (!all) return failed(c, all.error());
        // An empty list is answered through ok without a payload, not with an empty array.
        if (all->empty()) return ok(c);
        ok(c, as_json(*all));
    });
    g.get("/:id", [repo](Context& c) {
        auto t = repo->get(c.param("id"));
        // Only the repository's not-found error becomes a 404. Any other error goes through
        // failed.
        if (!t) return t.error().is(prompt::kTemplateNotFound) ? not_found(c) : failed(c, t.error());
        ok(c, as_json(*t));
    });
    g.del("/:id", [repo](Context& c) {
        auto done = repo->remove(c.param("id"));
        if (!done) return done.error().is(prompt::kTemplateNotFound) ? not_found(c) : failed(c, done.error());
        ok(c);
    });
}

}  // namespace qv::kb::api
