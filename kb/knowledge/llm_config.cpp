/*
 * Stores model-provider configurations in the llm_configs table with their three API keys (chat,
 * embedding, image) sealed, and opens them only when a configuration is handed out. Reads go
 * through kColumns, then read_row, which keeps each key as ciphertext, salt and nonce, then
 * open_row, which decrypts them. The row `latest` found last is kept sealed in one
 * LatestConfigRead shared by every repository on the same pool. Every write holds a Writing guard
 * that bumps its generation and drops that row, so a read overlapping the write cannot keep a
 * stale row. create and activate clear every active flag inside an immediate transaction before
 * setting the new or chosen row active.
 */
#include "knowledge/llm_config.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "db/step.hpp"
#include "util/log.hpp"
#include "util/time_text.hpp"
#include "cryptic/crypto.hpp"
#include "document/code_points.hpp"

namespace qv::kb::knowledge {

// A sentinel, so callers can match it with Error::is; LazyEmbedder::embed_batch does this to fall
// back to zero vectors instead of failing.
const Error kConfigNotFound = Error::sentinel("llm config not found");

namespace {

// Rows of older versions lack the embedding and image roles: they read as the chat role's. A key
// taken from the chat columns takes its salt and nonce from there too (the embedding ones of such a
// row are the columns' empty defaults).
constexpr const char* kColumns =
    "id, provider, api_key, api_key_salt, api_key_nonce, COALESCE(base_url, ''), model, "
    "COALESCE(embed_provider, provider), COALESCE(embed_api_key, api_key), "
    "CASE WHEN embed_api_key IS NULL THEN api_key_salt ELSE embed_api_key_salt END, "
    "CASE WHEN embed_api_key IS NULL THEN api_key_nonce ELSE embed_api_key_nonce END, "
    "COALESCE(embed_base_url, base_url, ''), COALESCE(embed_model, ''), embed_dim, "
    "COALESCE(NULLIF(image_provider, ''), provider), COALESCE(NULLIF(image_api_key, ''), api_key), "
    "COALESCE(NULLIF(image_api_key_salt, ''), api_key_salt), COALESCE(NULLIF(image_api_key_nonce, ''), api_key_nonce), "
    "COALESCE(NULLIF(image_base_url, ''), base_url, ''), COALESCE(image_model, ''), max_context, active, created_at";

// An empty ciphertext opens to an empty string without a decrypt call; this matches seal_key,
// which stores an empty key as an empty Sealed. A decrypt failure is wrapped with the role name in
// `what`.
Result<std::string> open_key(const std::string& ct, const std::string& salt, const std::string& nonce,
                             std::string_view what) {
    if (ct.empty()) return std::string();
    auto plain = cryptic::decrypt_text(ct, salt, nonce);
    if (!plain) return fail_wrap(fmt::format("decrypt {}: ", what), plain.error());
    return *plain;
}

// A row as stored: its keys still sealed (ciphertext, salt, nonce for each of the three roles).
struct Row {
    LlmConfig plain;
    // Three triples in kColumns order: [0..2] chat, [3..5] embedding, [6..8] image, each as
    // ciphertext, salt, nonce.
    std::string sealed[9];
};

// Column indexes follow kColumns one to one, so adding or moving a column there means renumbering
// here. Any exception from the SQLite wrapper becomes an error result instead of escaping.
Result<Row> read_row(SQLite::Statement& q) {
    Row r;
    LlmConfig& c = r.plain;
    std::string* k = r.sealed;
    try {
        c.id = q.getColumn(0).getString();
        c.provider = q.getColumn(1).getString();
        k[0] = q.getColumn(2).getString();
        k[1] = q.getColumn(3).getString();
        k[2] = q.getColumn(4).getString();
        c.base_url = q.getColumn(5).getString();
        c.model = q.getColumn(6).getString();
        c.embed_provider = q.getColumn(7).getString();
        k[3] = q.getColumn(8).getString();
        k[4] = q.getColumn(9).getString();
        k[5] = q.getColumn(10).getString();
        c.embed_base_url = q.getColumn(11).getString();
        c.embed_model = q.getColumn(12).getString();
        c.embed_dim = q.getColumn(13).getInt64();
        c.image_provider = q.getColumn(14).getString();
        k[6] = q.getColumn(15).getString();
        k[7] = q.getColumn(16).getString();
        k[8] = q.getColumn(17).getString();
        c.image_base_url = q.getColumn(18).getString();
        c.image_model = q.getColumn(19).getString();
        c.max_context = q.getColumn(20).getInt64();
        c.active = q.getColumn(21).getInt() != 0;
        // A NULL created_at reads as empty text rather than going through getString.
        c.created_at = q.getColumn(22).isNull() ? std::string() : q.getColumn(22).getString();
    } catch (const std::exception& e) {
        return fail_wrap("scan llm config: ", Error(e.what()));
    }
    return r;
}

// Opens the keys with the master key of now, so a row read earlier follows a change of key.
Result<LlmConfig> open_row(const Row& r, bool image_key = true) {
    const std::string* k = r.sealed;
    auto a = open_key(k[0], k[1], k[2], "api_key");
    if (!a) return fail(a.error());
    auto e = open_key(k[3], k[4], k[5], "embed api_key");
    if (!e) return fail(e.error());
    // The image key starts as an empty success, so latest_for_text returns an empty image_api_key
    // with no decryption, and the check below can fail only after a real attempt.
    Result<std::string> i = std::string();
    if (image_key) i = open_key(k[6], k[7], k[8], "image api_key");
    if (!i) return fail(i.error());
    // Copies the plain fields instead of moving them, because a kept Row is shared as const with
    // other readers.
    LlmConfig c = r.plain;
    c.api_key = std::move(*a);
    c.embed_api_key = std::move(*e);
    c.image_api_key = std::move(*i);
    return c;
}

// Used by get and list, which open every row they read and keep nothing.
Result<LlmConfig> scan(SQLite::Statement& q) {
    auto r = read_row(q);
    if (!r) return fail(r.error());
    return open_row(*r);
}

}  // namespace

// The row `latest` found, kept sealed: its keys are opened on every read, so they never rest in
// plain memory here and a change of master key takes effect at once.
struct LatestConfigRead {
    std::mutex mutex;
    // Moves on before and after every write, so a read that overlapped one is not kept.
    std::uint64_t generation = 0;
    // Null until a read stores one or after forget. It is held as a shared const pointer, so a
    // reader can open it after releasing the mutex while a write drops it.
    std::shared_ptr<const Row> row;

    // Raising the generation makes any latest_opened that took its snapshot before this call
    // refuse to store the row it fetched.
    void forget() {
        std::lock_guard lock(mutex);
        ++generation;
        row.reset();
    }
};

namespace {

// One state per pool address, held weakly, so it lives only while some repository holds it.
// Expired entries are swept on each call, and a new pool at a reused address starts with a fresh
// state.
std::shared_ptr<LatestConfigRead> latest_read_of(const db::Pool* pool) {
    static std::mutex mutex;
    static std::map<const db::Pool*, std::weak_ptr<LatestConfigRead>> reads;
    std::lock_guard lock(mutex);
    std::erase_if(reads, [](const auto& e) { return e.second.expired(); });
    auto& slot = reads[pool];
    auto shared = slot.lock();
    if (!shared) {
        shared = std::make_shared<LatestConfigRead>();
        slot = shared;
    }
    return shared;
}

// Forgets the kept row when a write begins and again when it has ended, whichever way.
class Writing {
public:
    // The forget here stops readers from using the old row during the write. The one in the
    // destructor drops any row a reader stored mid-write, on success, early return or exception
    // alike.
    explicit Writing(LatestConfigRead& read) : read_(read) { read_.forget(); }
    ~Writing() { read_.forget(); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

private:
    LatestConfigRead& read_;
};

// An empty key becomes an empty Sealed and is not encrypted.
Result<cryptic::Sealed> seal_key(const std::string& key, std::string_view what) {
    if (key.empty()) return cryptic::Sealed{};
    auto s = cryptic::encrypt(std::string_view(key));
    if (!s) return fail_wrap(fmt::format("encrypt {}: ", what), s.error());
    return *s;
}




}  // namespace

// Works on decoded code points, so a multi-byte character is never cut in half. Example:
// "abcdefghij" (10 code points) gives "abcd****ghij", while an 8-code-point key gives just "****".
std::string mask_key(const std::string& key) {
    const auto cps = document::detail::decode(key);
    if (cps.size() <= 8) return "****";
    return document::detail::encode(cps.substr(0, 4)) + "****" + document::detail::encode(cps.substr(cps.size() - 4));
}

// created_at is stored as database time text and is converted by rfc3339_text for output.
nlohmann::ordered_json LlmConfig::to_json(bool masked) const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["provider"] = provider;
    j["base_url"] = base_url;
    j["model"] = model;
    j["embed_provider"] = embed_provider;
    j["embed_base_url"] = embed_base_url;
    j["embed_model"] = embed_model;
    j["embed_dim"] = embed_dim;
    j["image_provider"] = image_provider;
    j["image_base_url"] = image_base_url;
    j["image_model"] = image_model;
    j["max_context"] = max_context;
    j["active"] = active;
    j["created_at"] = rfc3339_text(created_at);
    if (masked) {
        j["api_key_masked"] = mask_key(api_key);
        j["embed_api_key_masked"] = mask_key(embed_api_key);
        j["image_api_key_masked"] = mask_key(image_api_key);
    }
    return j;
}

// Carries the chat role's provider, key and URL alongside the embedding role's fields; the image
// role is left out, and embed_dim is narrowed to int.
embedding::Settings LlmConfig::embedding_settings() const {
    return embedding::Settings{provider,       api_key,     base_url, embed_provider, embed_api_key,
                               embed_base_url, embed_model, static_cast<int>(embed_dim)};
}

LlmConfigRepo::LlmConfigRepo(std::shared_ptr<db::Pool> pool)
    : pool_(std::move(pool)), latest_(latest_read_of(pool_.get())) {}

// The embedding and image fields take the chat values before their own checks. Example: provider
// "mock" with no key passes, because embed_provider becomes "mock" too. An image key is required
// only when image_model is set.
Result<LlmConfig> LlmConfigRepo::create(LlmConfig c) {
    if (c.provider.empty() || c.model.empty()) return fail("provider and model are required");
    if (c.api_key.empty() && c.provider != "mock") return fail("api_key is required");
    if (c.embed_provider.empty()) c.embed_provider = c.provider;
    if (c.embed_api_key.empty()) c.embed_api_key = c.api_key;
    if (c.embed_base_url.empty()) c.embed_base_url = c.base_url;
    if (c.embed_model.empty()) return fail("embed_model is required");
    if (c.embed_api_key.empty() && c.embed_provider != "mock") return fail("embed api_key is required");
    if (c.image_provider.empty()) c.image_provider = c.provider;
    if (c.image_api_key.empty()) c.image_api_key = c.api_key;
    if (c.image_base_url.empty()) c.image_base_url = c.base_url;
    if (!c.image_model.empty() && c.image_api_key.empty() && c.image_provider != "mock")
        return fail("image api_key is required");
    // Non-positive values fall back to the defaults 1536 and 8192.
    if (c.embed_dim < 1) c.embed_dim = 1536;
    if (c.max_context < 1) c.max_context = 8192;

    // Sealing comes before the Writing guard and the write lease, so a sealing failure returns
    // without touching the kept row or the database.
    auto a = seal_key(c.api_key, "api_key");
    if (!a) return fail(a.error());
    auto e = seal_key(c.embed_api_key, "embed api_key");
    if (!e) return fail(e.error());
    auto i = seal_key(c.image_api_key, "image api_key");
    if (!i) return fail(i.error());

    c.id = "llm_" + crypto::uuid_v4();
    c.created_at = db_time_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    c.active = true;
    // Declared before the lease and the transaction, so it is destroyed after them; its second
    // forget therefore runs once the transaction has committed or rolled back.
    const Writing writing(*latest_);
    auto lease = pool_->try_write();
    if (!lease) return fail_wrap("begin llm config tx: ", lease.error());
    SQLite::Database& db = **lease;
    std::optional<SQLite::Transaction> tx;
    // IMMEDIATE takes the write lock at BEGIN, so the deactivate and insert steps cannot
    // interleave with another writer. On any failed step the transaction is destroyed uncommitted,
    // and SQLiteCpp rolls it back.
    if (auto st = db::step("begin llm config tx: ", [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }); !st)
        return fail(st.error());
    if (auto st = db::step("deactivate llm configs: ", [&] { db.exec("UPDATE llm_configs SET active = 0"); }); !st)
        return fail(st.error());
    if (auto st = db::step("insert llm config: ", [&] {
        SQLite::Statement ins(db,
                              "INSERT INTO llm_configs(id, provider, api_key, api_key_salt, api_key_nonce, base_url, "
                              "model, embed_provider, embed_api_key, embed_api_key_salt, embed_api_key_nonce, "
                              "embed_base_url, embed_model, embed_dim, image_provider, image_api_key, "
                              "image_api_key_salt, image_api_key_nonce, image_base_url, image_model, max_context, "
                              "active, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?)");
        // Binds 22 values in the order of the column list: 13 strings, embed_dim, 6 strings,
        // max_context and created_at; active is the literal 1 in the SQL.
        int n = 1;
        for (const std::string* v : {&c.id, &c.provider, &a->ciphertext, &a->salt, &a->nonce, &c.base_url, &c.model,
                                     &c.embed_provider, &e->ciphertext, &e->salt, &e->nonce, &c.embed_base_url,
                                     &c.embed_model})
            ins.bind(n++, *v);
        ins.bind(n++, c.embed_dim);
        for (const std::string* v : {&c.image_provider, &i->ciphertext, &i->salt, &i->nonce, &c.image_base_url,
                                     &c.image_model})
            ins.bind(n++, *v);
        ins.bind(n++, c.max_context);
        ins.bind(n++, c.created_at);
        ins.exec();
    }); !st)
        return fail(st.error());
    if (auto st = db::step("commit llm config tx: ", [&] { tx->commit(); }); !st) return fail(st.error());
    // Returns the configuration with its keys still plain, without reading the row back.
    return c;
}

// A missing id gives kConfigNotFound. An undecryptable key fails the call even though the row
// exists.
Result<LlmConfig> LlmConfigRepo::get(const std::string& id) {
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, std::string("SELECT ") + kColumns + " FROM llm_configs WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep()) return fail(kConfigNotFound);
        return scan(q);
    } catch (const std::exception& e) {
        return fail_wrap("scan llm config: ", Error(e.what()));
    }
}

Result<LlmConfig> LlmConfigRepo::latest() { return latest_opened(true); }

Result<LlmConfig> LlmConfigRepo::latest_for_text() { return latest_opened(false); }

// Takes the kept row and the generation together under the lock, then reads and decrypts without
// holding it.
Result<LlmConfig> LlmConfigRepo::latest_opened(bool image_key) {
    std::shared_ptr<const Row> row;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(latest_->mutex);
        row = latest_->row;
        generation = latest_->generation;
    }
    try {
        if (!row) {
            auto conn = pool_->acquire();
            // Active rows sort first and newest next, so after the active row is removed the
            // newest remaining one is returned.
            SQLite::Statement q(
                *conn, std::string("SELECT ") + kColumns +
                           " FROM llm_configs ORDER BY active DESC, time_order(created_at) DESC LIMIT 1");
            if (!q.executeStep()) return fail(kConfigNotFound);
            auto read = read_row(q);
            if (!read) return fail(read.error());
            row = std::make_shared<const Row>(std::move(*read));
            std::lock_guard lock(latest_->mutex);
            // Example: the snapshot saw generation 3 and a write raised it to 4 meanwhile, so this
            // row may predate the write and is returned but not kept.
            if (latest_->generation == generation) latest_->row = row;
        }
        // Decryption happens on every call, outside the mutex, with the master key of now.
        return open_row(*row, image_key);
    } catch (const std::exception& e) {
        return fail_wrap("scan llm config: ", Error(e.what()));
    }
}

// Ordered active first, then newest. One key that fails to open fails the whole list.
Result<std::vector<LlmConfig>> LlmConfigRepo::list() {
    std::vector<LlmConfig> out;
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, std::string("SELECT ") + kColumns +
                                       " FROM llm_configs ORDER BY active DESC, time_order(created_at) DESC");
        while (q.executeStep()) {
            auto c = scan(q);
            if (!c) return fail(c.error());
            out.push_back(std::move(*c));
        }
    } catch (const std::exception& e) {
        return fail_wrap("query llm configs: ", Error(e.what()));
    }
    return out;
}

Status LlmConfigRepo::activate(const std::string& id) {
    const Writing writing(*latest_);
    auto lease = pool_->try_write();
    if (!lease) return fail_wrap("begin activate llm tx: ", lease.error());
    SQLite::Database& db = **lease;
    std::optional<SQLite::Transaction> tx;
    if (auto st = db::step("begin activate llm tx: ", [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); });
        !st)
        return st;
    if (auto st = db::step("deactivate llm configs: ", [&] { db.exec("UPDATE llm_configs SET active = 0"); }); !st)
        return st;
    // exec returns the number of changed rows, so an unknown id leaves this false.
    bool changed = false;
    if (auto st = db::step("activate llm config: ", [&] {
            SQLite::Statement up(db, "UPDATE llm_configs SET active = 1 WHERE id = ?");
            up.bind(1, id);
            changed = up.exec() > 0;
        });
        !st)
        return st;
    if (!changed) return fail(kConfigNotFound);  // rolled back: the former one stays active
    // Rows deactivated above stay deactivated only if this commit succeeds.
    return db::step("commit activate llm tx: ", [&] { tx->commit(); });
}

// A single DELETE with no transaction. Removing the active row leaves none active, so latest falls
// back to the newest row.
Status LlmConfigRepo::remove(const std::string& id) {
    const Writing writing(*latest_);
    try {
        auto conn = pool_->write();
        SQLite::Statement del(*conn, "DELETE FROM llm_configs WHERE id = ?");
        del.bind(1, id);
        if (del.exec() == 0) return fail(kConfigNotFound);
        return {};
    } catch (const std::exception& e) {
        return fail_wrap("delete llm config: ", Error(e.what()));
    }
}

// An unknown id updates nothing and still returns success.
Status LlmConfigRepo::set_embed_dim(const std::string& id, std::int64_t dim) {
    const Writing writing(*latest_);
    auto lease = pool_->try_write();
    if (!lease) return fail_wrap("set embed_dim: ", lease.error());
    return db::step("set embed_dim: ", [&] {
        SQLite::Statement up(**lease, "UPDATE llm_configs SET embed_dim = ? WHERE id = ?");
        up.bind(1, dim);
        up.bind(2, id);
        up.exec();
    });
}

// Does nothing when the measurement is zero, the config has no id, or the dimension already
// matches. Example: declared 1536 and vectors of 768 floats call set_embed_dim(id, 768) and log
// the correction.
void keep_model_dim(LlmConfigRepo& configs, const LlmConfig& cfg, std::size_t measured) {
    if (measured == 0 || cfg.id.empty() || static_cast<std::int64_t>(measured) == cfg.embed_dim) return;
    if (auto st = configs.set_embed_dim(cfg.id, static_cast<std::int64_t>(measured)); !st) {
        log_line(fmt::format("[kb] keep embed_dim {} of config {}: {}", measured, cfg.id, st.error().text()));
        return;
    }
    log_line(fmt::format("[kb] config {} declared embed_dim {}, its model gives {}: corrected", cfg.id, cfg.embed_dim,
                         measured));
}

}  // namespace qv::kb::knowledge
