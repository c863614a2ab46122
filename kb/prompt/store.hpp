#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "errors/error.hpp"
#include "json/codec.hpp"

namespace qv::kb::prompt {

extern const Error kTemplateNotFound;  // "prompt template not found"

// One stored prompt template. Several may share a name and platform; the newest is in force.
struct StoredTemplate {
    std::string id;
    std::string name;
    std::string platform;  // a stored NULL reads as empty
    std::string template_text;
    std::string created_at;  // RFC 3339
};

// The prompt templates of `prompt_templates`. There is no update: a changed template is a new row.
class Repo {
public:
    explicit Repo(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

    // Puts back every built-in template of which no row with its name and an empty platform exists.
    Status ensure_builtin() const;
    Result<StoredTemplate> create(const std::string& name, const std::string& platform,
                                  const std::string& text) const;
    Result<StoredTemplate> get(const std::string& id) const;
    Result<StoredTemplate> find_latest_by_name(const std::string& name, const std::string& platform) const;
    // By name, then platform, then newest first.
    Result<std::vector<StoredTemplate>> list() const;
    Status remove(const std::string& id) const;

private:
    std::shared_ptr<db::Pool> pool_;
};

}  // namespace qv::kb::prompt

template <>
struct qv::json::Record<qv::kb::prompt::StoredTemplate> {
    using T = qv::kb::prompt::StoredTemplate;
    static constexpr std::string_view name = "Template";
    static inline const auto fields = std::tuple{
        required("id", &T::id),
        required("name", &T::name),
        required("platform", &T::platform),
        required("template", &T::template_text),
        required("created_at", &T::created_at),
    };
};
