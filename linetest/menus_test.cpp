/*
 * Checks that start-up and store_result keep the item table in memory and the factorytest table of
 * the database in step. The fixture deletes the database file before each test; a test then seeds
 * rows over its own SQLite connection where it needs them, calls test_init and compares
 * test_item_result with what the eng_sql functions read back. Two tests provoke failures, one by
 * moving the database directory away and one by refusing a single read, because a failed access
 * must stay distinct from a missing row. The last test compares the constant tables alone.
 */
#include "linetest/menus.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "linetest/result_db.h"
#include "linetest/testing/device_root.h"

namespace {

class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = lt_test_process_root().dir + "/productinfo/engtest.db";
    unlink(path_.c_str());
  }
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  std::string path_;
};

TEST_F(Menus, FirstStartStoresZeroForEveryItem) {
  EXPECT_EQ(test_init(), 0);
  for (int i = 0; i < kTestItemCount; ++i) {
    EXPECT_EQ(test_item_result[i].result, 0);
    EXPECT_EQ(eng_sql_factorytest_get(test_item_result[i].name), 0) << test_item_result[i].name;
  }
}

// Only 1 and 2 survive as verdicts: 3, -1, NULL and 2147483647 must come out as 0 both in memory
// and through the database getter.
TEST_F(Menus, StoredValuesAboveTwoOrNegativeOrNullStartAsZero) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  Exec("INSERT INTO factorytest VALUES(0,0,'TEST_LCD',2);"
       "INSERT INTO factorytest VALUES(1,0,'TEST_VB_BL',1);"
       "INSERT INTO factorytest VALUES(2,0,'TEST_KEY',3);"
       "INSERT INTO factorytest VALUES(3,0,'TEST_FCAMERA',-1);"
       "INSERT INTO factorytest VALUES(4,0,'TEST_BCAMERA',NULL);"
       "INSERT INTO factorytest VALUES(5,0,'TEST_PHONE_LOOPBACK',2147483647);");
  ASSERT_EQ(test_init(), 0);
  const int want[6] = {2, 1, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(test_item_result[i].result, want[i]) << i;
    EXPECT_EQ(eng_sql_factorytest_get(test_item_result[i].name), want[i]) << i;
  }
}

TEST_F(Menus, StoreResultWritesTheRowOfTheItemIndex) {
  ASSERT_EQ(test_init(), 0);
  EXPECT_EQ(store_result(11, 2), 0);
  EXPECT_EQ(test_item_result[11].result, 2);
  EXPECT_EQ(eng_sql_factorytest_get("TEST_FM"), 2);
  // With the directory renamed as well, the path no longer resolves, so the write cannot simply
  // create a new file.
  unlink(path_.c_str());
  ASSERT_EQ(rename((lt_test_process_root().dir + "/productinfo").c_str(),
                   (lt_test_process_root().dir + "/productinfo.away").c_str()), 0);
  EXPECT_EQ(store_result(11, 1), -1);  // reported, not silently lost
  EXPECT_EQ(test_item_result[11].result, 2) << "memory says stored when nothing was";
  // The root serves the whole test process, so the directory has to be back before another test
  // opens the database.
  ASSERT_EQ(rename((lt_test_process_root().dir + "/productinfo.away").c_str(),
                   (lt_test_process_root().dir + "/productinfo").c_str()), 0);
}

// Every connection opened while armed gets an authorizer that refuses reading the
// results table, so exactly one read fails while the writes around it work.
int g_connections = 0;
// The count rises from 1, so -1 matches no connection until a test picks one.
int g_refused_connection = -1;
int DenyReads(void*, int action, const char* table, const char*, const char*, const char*) {
  return action == SQLITE_READ && table && strcmp(table, "factorytest") == 0 ? SQLITE_DENY : SQLITE_OK;
}
// SQLite calls this for every connection it opens while registered; returning SQLITE_OK lets the
// open itself succeed.
int CountConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  if (++g_connections == g_refused_connection) sqlite3_set_authorizer(db, DenyReads, nullptr);
  return SQLITE_OK;
}

TEST_F(Menus, AnUnreadableVerdictIsNotOverwrittenAtStart) {
  ASSERT_EQ(eng_sqlite_create(), 0);
  Exec("INSERT INTO factorytest VALUES(0,0,'TEST_LCD',2);");
  g_connections = 0;
  g_refused_connection = 2;  // 1: creation; 2: the read of TEST_LCD
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(CountConnection)), SQLITE_OK);
  int read_value = 0;
  test_init();
  // Cancelling needs the same function pointer as registering, and ends the counting before the
  // checks below open connections of their own.
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(CountConnection));
  // More than two connections shows that the refused one was reached and that start-up carried on
  // after it.
  EXPECT_GT(g_connections, 2);
  EXPECT_EQ(test_item_result[0].result, 0);  // not known this run
  EXPECT_EQ(eng_sql_factorytest_read("TEST_LCD", &read_value), 0);
  EXPECT_EQ(read_value, 2) << "a read error reset the stored verdict";
  // No row is not an error: it reads as absent.
  EXPECT_EQ(eng_sql_factorytest_read("TEST_NONE", &read_value), 1);
}

TEST_F(Menus, TablesFollowTheItemOrder) {
  EXPECT_STREQ(root_menu_table[5].label, "< shutdown");
  EXPECT_EQ(phone_test_menu_table[kTestItemCount].run, nullptr);
  EXPECT_STREQ(phone_test_menu_table[15].label, "> test gps");
  EXPECT_STREQ(test_item_result[15].name, "TEST_GPS");
  const int order[kBackgroundItemCount] = {8, 9, 14, 13, 15};
  for (int i = 0; i < kBackgroundItemCount; ++i) EXPECT_EQ(auto_background_table[i].index, order[i]);
}

}  // namespace
