#include "linetest/result_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "linetest/platform/lt_os.h"
#include "linetest/testing/device_root.h"

namespace {

class ResultDb : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = lt_test_process_root().dir + "/productinfo/engtest.db";
    unlink(path_.c_str());
    g_lt_timing.db_busy_ms = 3000;
  }
  // Runs SQL on a connection of our own; returns the first column of the first row.
  std::string Query(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  std::string path_;
};

TEST_F(ResultDb, FirstStartCreatesTheTablesOwnerAndGroupOnly) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE type='table'"), "3");
  EXPECT_EQ(Query("SELECT sql FROM sqlite_master WHERE name='factorytest'"),
            "CREATE TABLE factorytest(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value INTEGER)");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(eng_sqlite_create(), 0);  // tables exist: still fine
  // Made with its mode, not opened up and closed again afterwards by a shell command.
  EXPECT_EQ(lt_read_file(lt_test_process_root().dir + "/.host/shell.log").find("engtest.db"), std::string::npos);
}

TEST_F(ResultDb, ADatabaseLeftReadableByOthersIsSetRight) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(eng_sqlite_create(), 0);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// SQLite opens by name: a link at the database is refused as an error, and the
// empty file it points to beside the root stays empty (SQLite would take it as a
// new database), with no journal beside it.
TEST_F(ResultDb, ALinkAtTheDatabaseIsRefusedNotWrittenThrough) {
  const std::string outside = lt_test_process_root().parent + "/outside.db";
  ASSERT_TRUE(lt_write_file(outside, ""));
  ASSERT_EQ(symlink(outside.c_str(), path_.c_str()), 0);
  EXPECT_EQ(eng_sqlite_create(), -1);
  EXPECT_NE(eng_sql_factorytest_set("GPS", 1, 0), 0);
  EXPECT_EQ(eng_sql_factorytest_get("GPS"), kDbNoValue);
  EXPECT_EQ(lt_read_file(outside).size(), 0u);
  EXPECT_FALSE(lt_file_exists(outside + "-journal"));
  unlink(path_.c_str());
  unlink(outside.c_str());
}

TEST_F(ResultDb, AbsentRowReadsAsNoValue) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  EXPECT_EQ(eng_sql_factorytest_get("TEST_LCD"), kDbNoValue);
}

TEST_F(ResultDb, SetInsertsThenUpdatesByName) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  ASSERT_EQ(eng_sql_factorytest_set("TEST_FM", 1, 11), 0);
  EXPECT_EQ(Query("SELECT id || ',' || groupid || ',' || name || ',' || value FROM factorytest"), "11,0,TEST_FM,1");
  ASSERT_EQ(eng_sql_factorytest_set("TEST_FM", 2, 99), 0);
  EXPECT_EQ(Query("SELECT count(*) FROM factorytest"), "1");
  EXPECT_EQ(eng_sql_factorytest_get("TEST_FM"), 2);
  EXPECT_EQ(Query("SELECT id FROM factorytest"), "11");
}

TEST_F(ResultDb, SeededValuesAreReadBack) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  Query("INSERT INTO factorytest VALUES(0,0,'TEST_LCD',2)");
  Query("INSERT INTO factorytest VALUES(1,0,'TEST_VB_BL','abc')");
  Query("INSERT INTO factorytest VALUES(2,0,'TEST_KEY',NULL)");
  Query("INSERT INTO factorytest VALUES(3,0,'TEST_FCAMERA',-4)");
  EXPECT_EQ(eng_sql_factorytest_get("TEST_LCD"), 2);
  EXPECT_EQ(eng_sql_factorytest_get("TEST_VB_BL"), 0);  // not a number
  EXPECT_EQ(eng_sql_factorytest_get("TEST_KEY"), kDbNoValue);  // NULL is no value
  EXPECT_EQ(eng_sql_factorytest_get("TEST_FCAMERA"), -4);
}

// The column holds 64-bit integers; the stored result is an int. A value past its
// range reads as the phone's C library reads it, at the range's end, on every
// build: a 64-bit conversion cut to 32 bits read 4294967297 as 1, a pass.
TEST_F(ResultDb, ValuesPastTheIntRangeReadAsItsEndOnEveryBuild) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  const struct {
    const char* stored;
    int read;
  } cases[] = {
      {"4294967297", 2147483647}, {"4294967298", 2147483647}, {"2147483648", 2147483647},
      {"-4294967295", -2147483647 - 1}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  int id = 0;
  for (const auto& c : cases) {
    const std::string name = "TEST_" + std::to_string(id);
    Query("INSERT INTO factorytest VALUES(" + std::to_string(id++) + ",0,'" + name + "'," + c.stored + ")");
    EXPECT_EQ(eng_sql_factorytest_get(name.c_str()), c.read) << c.stored;
  }
}

TEST_F(ResultDb, NamesAreBoundNotPastedIntoTheStatement) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  const char* evil = "x'; DROP TABLE factorytest; --";
  ASSERT_EQ(eng_sql_factorytest_set(evil, 2, 3), 0);
  EXPECT_EQ(eng_sql_factorytest_get(evil), 2);
  EXPECT_EQ(Query("SELECT name FROM factorytest"), evil);
}

TEST_F(ResultDb, BrieflyLockedDatabaseIsWaitedFor) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  ASSERT_EQ(eng_sql_factorytest_set("TEST_GPS", 2, 15), 0);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> reading{false};
  std::thread release([&] {
    while (!reading) std::this_thread::yield();
    usleep(200 * 1000);  // the lock is held while the read is under way
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  reading = true;
  EXPECT_EQ(eng_sql_factorytest_get("TEST_GPS"), 2);
  release.join();
  sqlite3_close(holder);
}

TEST_F(ResultDb, LockedDatabaseIsAnErrorNotAnEmptyTable) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  ASSERT_EQ(eng_sql_factorytest_set("TEST_GPS", 2, 15), 0);
  g_lt_timing.db_busy_ms = 50;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(eng_sql_factorytest_get("TEST_GPS"), kDbNoValue);
  // A set must neither insert a second row nor claim success.
  EXPECT_EQ(eng_sql_factorytest_set("TEST_GPS", 1, 15), -1);
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(Query("SELECT count(*) || ':' || value FROM factorytest"), "1:2");
}

TEST_F(ResultDb, FailedWriteIsReported) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  Query("DROP TABLE factorytest");
  EXPECT_EQ(eng_sql_factorytest_set("TEST_LCD", 2, 0), -1);
  EXPECT_EQ(eng_sql_factorytest_get("TEST_LCD"), kDbNoValue);
}

TEST_F(ResultDb, MissingDirectoryFailsEveryCall) {
  std::string dir = lt_test_process_root().dir + "/productinfo";
  ASSERT_EQ(rename(dir.c_str(), (dir + ".away").c_str()), 0);
  EXPECT_EQ(eng_sqlite_create(), -1);
  EXPECT_EQ(eng_sql_factorytest_get("TEST_LCD"), kDbNoValue);
  EXPECT_EQ(eng_sql_factorytest_set("TEST_LCD", 2, 0), -1);
  ASSERT_EQ(rename((dir + ".away").c_str(), dir.c_str()), 0);
}

}  // namespace
