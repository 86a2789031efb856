#include "linetest/menus.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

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
  unlink(path_.c_str());
  ASSERT_EQ(rename((lt_test_process_root().dir + "/productinfo").c_str(),
                   (lt_test_process_root().dir + "/productinfo.away").c_str()), 0);
  EXPECT_EQ(store_result(11, 1), -1);  // reported, not silently lost
  ASSERT_EQ(rename((lt_test_process_root().dir + "/productinfo.away").c_str(),
                   (lt_test_process_root().dir + "/productinfo").c_str()), 0);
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
