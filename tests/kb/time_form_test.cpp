/*
 * Checks how creation times are written, read back and sorted across the knowledge base, article,
 * feed, prompt template and generation stores, with a fresh KbStore for each case. The first test
 * keeps creating records until one's stored created_at has a 0 just before its last character, and
 * on every try requires the create's reply to match a later get. The second test inserts raw rows
 * whose times are written in different text forms and requires each list call to put the later
 * instant first. stored reads the raw created_at text straight from the table, past the
 * repositories.
 */
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <functional>

#include "generation/history.hpp"
#include "kb_store_fixture.hpp"
#include "knowledge/feed.hpp"
#include "prompt/store.hpp"

namespace {

using namespace qv::kb;
using qv::test::KbStore;

std::string stored(KbStore& s, const std::string& table, const std::string& id) {
    auto c = s.pool->acquire();
    // The table name is pasted into the SQL and only the id is bound; the row must exist, since
    // the step's result is read without a check.
    SQLite::Statement q(*c, "SELECT created_at FROM " + table + " WHERE id = ?");
    q.bind(1, id);
    q.executeStep();
    return q.getColumn(0).getString();
}

// A stored time whose microseconds end in 0 reads in a shorter form; the reply to the write that
// made it must read the same as every later read.
TEST(TimeForm, TheReplyToACreateReadsAsLaterReads) {
    // Each case gives a label, the table whose raw text is checked, and a maker that creates one
    // record on try i.
    struct Case {
        const char* name;
        const char* table;
        // Creates one record; gives its id and the created_at of the create's reply and of a read.
        std::function<std::tuple<std::string, std::string, std::string>(KbStore&, int)> make;
    };
    const std::vector<Case> cases = {
        {"knowledge base", "knowledge_bases",
         [](KbStore& s, int) {
             knowledge::Repo repo(s.pool);
             auto made = repo.create("b", "");
             return std::tuple{made->id, made->created_at, repo.get(made->id)->created_at};
         }},
        {"article", "articles",
         [](KbStore& s, int i) {
             knowledge::ImportRequest req;
             req.knowledge_base_id = s.base_id;
             req.title = "t";
             // The counter gives each import different content.
             req.content = "text " + std::to_string(i);
             req.content_type = "text";
             auto made = s.articles->import(req, RequestContext{});
             return std::tuple{made.article->id, made.article->created_at,
                               s.articles->get(made.article->id)->created_at};
         }},
        {"feed", "feeds",
         [](KbStore& s, int i) {
             knowledge::FeedRepo repo(s.pool, s.articles, nullptr);
             auto made =
                 repo.create(s.base_id, "https://example.com/" + std::to_string(i) + ".xml", "", "", 60);
             return std::tuple{made->id, made->created_at, repo.get(made->id)->created_at};
         }},
        {"prompt template", "prompt_templates",
         [](KbStore& s, int i) {
             prompt::Repo repo(s.pool);
             auto made = repo.create("p" + std::to_string(i), "", "hello");
             return std::tuple{made->id, made->created_at, repo.get(made->id)->created_at};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KbStore s;
        bool met_trailing_zero = false;
        // Tries up to 400 times per case and stops at the first stored text with '0' just before
        // its last character; text ending in 450Z, for example, stops it.
        for (int i = 0; i < 400 && !met_trailing_zero; ++i) {
            auto [id, reply, read] = c.make(s, i);
            ASSERT_FALSE(id.empty());
            // Reply and read must agree on every try, not only the one that ends the loop.
            EXPECT_EQ(reply, read);
            const std::string text = stored(s, c.table, id);
            met_trailing_zero = text.size() > 2 && text[text.size() - 2] == '0';
        }
        // Without such a time the shorter form was never exercised, so the case fails.
        EXPECT_TRUE(met_trailing_zero) << "no stored time ended in 0";
    }
}

// Rows written at different times by different writers keep their times in different forms (the
// column default "2025-03-01 08:15:31", a fixed six-digit fraction with "Z", "+00:00"): lists put
// the later instant first whatever its form.
TEST(TimeForm, ListsOrderByTimeNotByText) {
    // later is half a second after earlier, but as text the space after its date sorts below
    // earlier's T, so a descending text sort would list earlier first.
    const std::string later = "2025-03-01 08:15:31";
    const std::string earlier = "2025-03-01T08:15:30.500000Z";
    struct Case {
        const char* name;
        const char* insert;  // ?1 id, ?2 time, ?3 the base's id
        std::function<std::vector<std::string>(KbStore&)> ids_in_order;
    };
    const std::vector<Case> cases = {
        {"knowledge bases",
         "INSERT INTO knowledge_bases(id, name, created_at, updated_at) VALUES (?1, 'n', ?2, ?2)",
         [](KbStore& s) {
             std::vector<std::string> out;
             const auto page = knowledge::Repo(s.pool).list(10, 0);
             for (const auto& b : page->rows) out.push_back(b.id);
             return out;
         }},
        {"articles",
         "INSERT INTO articles(id, knowledge_base_id, title, content, status, created_at, updated_at) "
         "VALUES (?1, ?3, 't', 'c', 'done', ?2, ?2)",
         [](KbStore& s) {
             std::vector<std::string> out;
             const auto page = s.articles->list(s.base_id, 10, 0);
             for (const auto& a : page->rows) out.push_back(a.id);
             return out;
         }},
        {"feeds", "INSERT INTO feeds(id, knowledge_base_id, url, created_at) VALUES (?1, ?3, ?1, ?2)",
         [](KbStore& s) {
             std::vector<std::string> out;
             const auto page = knowledge::FeedRepo(s.pool, s.articles, nullptr).list(s.base_id, 10, 0);
             for (const auto& f : page->rows) out.push_back(f.id);
             return out;
         }},
        {"generations",
         "INSERT INTO generations(id, knowledge_base_id, type, created_at) VALUES (?1, ?3, 'title', ?2)",
         [](KbStore& s) {
             std::vector<std::string> out;
             const auto page = generation::History(s.pool).list({}, 10, 0);
             for (const auto& r : page->records) out.push_back(r.id);
             return out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KbStore s;
        {
            auto w = s.pool->write();
            // The fixture has already made a base; it is deleted so the list holds only the two
            // rows written here.
            if (std::string(c.name) == "knowledge bases") w->exec("DELETE FROM knowledge_bases");
            for (const auto& [id, at] : {std::pair{"x_later", later}, std::pair{"x_earlier", earlier}}) {
                SQLite::Statement ins(*w, c.insert);
                ins.bind(1, id);
                ins.bind(2, at);
                // getBindParameterCount gives the highest parameter number, so only inserts that
                // use ?3 get the base id; the knowledge-base insert reports 2.
                if (ins.getBindParameterCount() >= 3) ins.bind(3, s.base_id);
                ins.exec();
            }
        }
        EXPECT_EQ(c.ids_in_order(s), (std::vector<std::string>{"x_later", "x_earlier"}));
    }
}

}  // namespace
