/*
 * Opens an in-memory SQLite database, turns on extension loading, loads vec0.so from the test
 * binary directory and checks the text vec_version() returns, printing the loader's error if the
 * load fails.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "fixtures/test_paths.hpp"

namespace {

// The extension the build copies beside quorvane_kb is the pinned release and loads into SQLite.
TEST(Vec0Extension, LoadsBesideTheServiceAndReportsItsVersion) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // Extensions cannot be loaded on a connection until this call enables it.
    ASSERT_EQ(sqlite3_enable_load_extension(db, 1), SQLITE_OK);

    char* error = nullptr;
    const std::string so = (qv::test::bin_dir() / "vec0.so").string();
    ASSERT_EQ(sqlite3_load_extension(db, so.c_str(), nullptr, &error), SQLITE_OK) << (error ? error : "");

    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select vec_version()", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "v0.1.6");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace
