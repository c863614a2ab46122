/*
 * Stores prompt templates as rows of prompt_templates through a shared connection pool: reads take
 * a pooled connection with acquire, while inserts and deletes go through the pool's write
 * connection. A template is never changed in place. create checks the text with Template::parse
 * and inserts a new row, and find_latest_by_name picks the newest row for a name and platform.
 * ensure_builtin inserts a built-in template for the empty platform only when no row with its name
 * exists there. Each row read goes through row_of, which reads a NULL platform as empty and
 * rewrites created_at as RFC 3339 in UTC.
 */
#include "prompt/store.hpp"

#include <SQLiteCpp/Statement.h>

#include "crypto/random.hpp"
#include "knowledge/store.hpp"
#include "prompt/builtin.hpp"
#include "prompt/engine.hpp"
#include "text/whitespace.hpp"
#include "util/time_text.hpp"

namespace qv::kb::prompt {

// Returned by get, find_latest_by_name and remove when no row matches, as a sentinel, so callers
// can tell a missing template apart from a database failure.
const Error kTemplateNotFound = Error::sentinel("prompt template not found");

namespace {

// The column order fixes the indices row_of reads: 0 id, 1 name, 2 platform, 3 template, 4
// created_at. COALESCE makes a NULL platform read as ''.
constexpr const char* kColumns = "SELECT id, name, COALESCE(platform, ''), template, created_at FROM prompt_templates";

// Maps the current row of a statement built on kColumns. created_at goes through rfc3339_text, so
// a stored 'YYYY-MM-DD hh:mm:ss' reads back as 'YYYY-MM-DDThh:mm:ssZ', and text that reads as no
// time comes back unchanged.
StoredTemplate row_of(SQLite::Statement& q) {
    return StoredTemplate{
        .id = q.getColumn(0).getString(),
        .name = q.getColumn(1).getString(),
        .platform = q.getColumn(2).getString(),
        .template_text = q.getColumn(3).getString(),
        .created_at = rfc3339_text(q.getColumn(4).getString()),
    };
}

// Ids are the prefix tpl_ followed by a UUID from crypto::uuid_v4.
std::string new_id() { return "tpl_" + crypto::uuid_v4(); }

}  // namespace

// Handles each built-in on its own. It counts rows with its name and an empty or NULL platform and
// inserts the built-in text only when the count is zero, so a row a user created under that name
// for the empty platform keeps the built-in from coming back. The first failure ends the loop, and
// built-ins inserted before it stay.
Status Repo::ensure_builtin() const {
    for (const Builtin& b : builtins()) {
        const std::string name(b.name);
        long long count = 0;
        try {
            // The count reads through a pooled connection and the insert takes the writer
            // separately, so the check and the insert are not one transaction.
            auto conn = pool_->acquire();
            SQLite::Statement q(*conn,
                                "SELECT COUNT(*) FROM prompt_templates WHERE name = ? AND COALESCE(platform, '') = ''");
            q.bind(1, name);
            q.executeStep();
            count = q.getColumn(0).getInt64();
        } catch (const std::exception& e) {
            return fail_wrap("count builtin " + name + ": ", Error(e.what()));
        }
        if (count != 0) continue;
        try {
            auto conn = pool_->write();
            SQLite::Statement q(*conn,
                                "INSERT INTO prompt_templates (id, name, platform, template, created_at) "
                                "VALUES (?, ?, '', ?, ?)");
            q.bind(1, new_id());
            q.bind(2, name);
            q.bind(3, std::string(b.text));
            q.bind(4, knowledge::now_text());
            q.exec();
        } catch (const std::exception& e) {
            return fail_wrap("insert builtin " + name + ": ", Error(e.what()));
        }
    }
    return {};
}

Result<StoredTemplate> Repo::create(const std::string& name, const std::string& platform,
                                    const std::string& text) const {
    // Blank or whitespace-only names and texts are refused. Only this check trims, so the stored
    // name and text keep their surrounding whitespace.
    if (qv::text::trim(name).empty() || qv::text::trim(text).empty()) return fail("name and template are required");
    // Parsing here keeps text with a syntax error out of the table. The parsed template is
    // discarded, and 'check' only labels its messages.
    if (auto parsed = Template::parse("check", text); !parsed) return fail("template syntax: " + parsed.error());
    // One timestamp serves both the row and the returned value, so the created_at returned here
    // matches what get later reads back through row_of.
    const std::string at = knowledge::now_text();
    StoredTemplate t{.id = new_id(),
                     .name = name,
                     .platform = platform,
                     .template_text = text,
                     .created_at = rfc3339_text(at)};
    try {
        auto conn = pool_->write();
        SQLite::Statement q(*conn,
                            "INSERT INTO prompt_templates (id, name, platform, template, created_at) "
                            "VALUES (?, ?, ?, ?, ?)");
        q.bind(1, t.id);
        q.bind(2, t.name);
        q.bind(3, t.platform);
        q.bind(4, t.template_text);
        q.bind(5, at);
        q.exec();
    } catch (const std::exception& e) {
        return fail_wrap("insert tpl: ", Error(e.what()));
    }
    return t;
}

Result<StoredTemplate> Repo::get(const std::string& id) const {
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, std::string(kColumns) + " WHERE id = ?");
        q.bind(1, id);
        // An unknown id is kTemplateNotFound, not an empty template.
        if (!q.executeStep()) return fail(kTemplateNotFound);
        return row_of(q);
    } catch (const std::exception& e) {
        return fail_wrap("get tpl: ", Error(e.what()));
    }
}

// The platform is compared after COALESCE, so an empty platform argument also finds rows whose
// platform is NULL.
Result<StoredTemplate> Repo::find_latest_by_name(const std::string& name, const std::string& platform) const {
    try {
        auto conn = pool_->acquire();
        // rowid breaks ties between rows written within one microsecond, newest insert first.
        SQLite::Statement q(*conn, std::string(kColumns) +
                                       " WHERE name = ? AND COALESCE(platform, '') = ? "
                                       "ORDER BY time_order(created_at) DESC, rowid DESC LIMIT 1");
        q.bind(1, name);
        q.bind(2, platform);
        if (!q.executeStep()) return fail(kTemplateNotFound);
        return row_of(q);
    } catch (const std::exception& e) {
        return fail_wrap("find tpl: ", Error(e.what()));
    }
}

// The inner try separates failures while stepping through rows ('scan tpl') from failures taking a
// connection or preparing the statement ('list tpl'). Either failure discards the rows already
// read.
Result<std::vector<StoredTemplate>> Repo::list() const {
    std::vector<StoredTemplate> out;
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(
            *conn, std::string(kColumns) +
                       " ORDER BY name, COALESCE(platform, ''), time_order(created_at) DESC, rowid DESC");
        try {
            while (q.executeStep()) out.push_back(row_of(q));
        } catch (const std::exception& e) {
            return fail_wrap("scan tpl: ", Error(e.what()));
        }
    } catch (const std::exception& e) {
        return fail_wrap("list tpl: ", Error(e.what()));
    }
    return out;
}

Status Repo::remove(const std::string& id) const {
    try {
        auto conn = pool_->write();
        SQLite::Statement q(*conn, "DELETE FROM prompt_templates WHERE id = ?");
        q.bind(1, id);
        // exec returns the number of rows changed, so zero means no row had this id.
        if (q.exec() == 0) return fail(kTemplateNotFound);
    } catch (const std::exception& e) {
        return fail_wrap("delete tpl: ", Error(e.what()));
    }
    return {};
}

}  // namespace qv::kb::prompt
