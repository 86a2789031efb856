// Statements name fixed tables; item names are bound, never pasted into SQL text.
#include "linetest/result_db.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"

namespace {

constexpr const char* kDbPath = "/productinfo/engtest.db";
constexpr const char* kTable = "factorytest";
constexpr int kDbMode = 0660;  // owner and group: other production tools read it as the same group

struct create_row {
  const char* table;
  const char* sql;
};
constexpr create_row kCreate[] = {
    {"str2int", "CREATE TABLE str2int(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value INTEGER);"},
    {"str2str", "CREATE TABLE str2str(id VARCHAR(32) PRIMARY KEY,value VARCHAR(32));"},
    {"factorytest",
     "CREATE TABLE factorytest(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value INTEGER);"},
};

// Hands the caller a connection it must close, or null after logging why. Each public call gets
// its own, so no connection or statement outlives the call that opened it.
sqlite3* Open(const char* op) {
  char path[1024];
  sqlite3* db = nullptr;
  // SQLite opens by name: it gets the file's real path beneath the root, never a link.
  if (lt_os_resolved_path(kDbPath, path, sizeof path) != 0) {
    LT_DB_LOGE("%s: open %s fail [%d:%s]\n", op, kDbPath, SQLITE_CANTOPEN, "not a file beneath the root");
    return nullptr;
  }
  // The CREATE flag lets SQLite make a file that is absent. NOFOLLOW holds the no-link rule even
  // if the path changes after it was resolved.
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that carries the error text and has to be
    // closed; it is null only when SQLite could not allocate one, and then the text comes from rc.
    LT_DB_LOGE("%s: open %s fail [%d:%s]\n", op, kDbPath, db ? sqlite3_errcode(db) : rc,
               db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  int64_t busy = lt_os_real_ms(g_lt_timing.db_busy_ms);
  // SQLite takes an int here and treats zero or less as no waiting. Without the cap, 3000000000 ms
  // would turn negative and switch the wait off; with it the wait is 2147483647 ms.
  sqlite3_busy_timeout(db, busy > 0x7fffffff ? 0x7fffffff : static_cast<int>(busy));
  LT_DB_LOGD("%s: open %s success\n", op, kDbPath);
  return db;
}

// Binds name to the first placeholder, so sql must have one. The caller finalizes the statement;
// on null it reads the reason from db.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql, const char* name) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
  // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on the caller's
  // buffer.
  if (sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}

void LogSql(const char* op, sqlite3_stmt* st) {
  // The expanded text shows the bound values and is allocated, so it is freed below. It can be
  // null, for instance when memory runs out; the fallback, with its placeholders, belongs to the
  // statement and must not be freed.
  char* text = sqlite3_expanded_sql(st);
  LT_DB_LOGD("%s: sqlbuf=%s\n", op, text ? text : sqlite3_sql(st));
  sqlite3_free(text);
}

// Decimal text as an int, held at the range's ends as the phone's 32-bit conversion
// holds it (a 64-bit one cut to 32 bits would read 4294967297 as 1); no number is 0.
int DecimalInt(const char* text) {
  // Only leading digits count, so "12abc" gives 12 and "abc" gives 0. strtoll stops at the long
  // long limits itself, so even longer numbers still land on the clamps below.
  long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

// Finds the column by name, so column order does not matter. It runs once per row: a later
// non-NULL value replaces an earlier one, and a later NULL leaves the earlier one in place.
// Returning 0 is what lets sqlite3_exec go on to the next row.
int eng_factorytestcallback(void* record, int columns, char** values, char** names) {
  auto* r = static_cast<db_read_record*>(record);
  for (int i = 0; i < columns; ++i) {
    if (strcmp(names[i], "value") != 0) continue;
    if (!values[i]) {  // a NULL value is no value
      LT_DB_LOGD("%s: value=NULL\n", "eng_factorytestcallback");
      continue;
    }
    r->found = 1;
    LT_DB_LOGD("%s: value=%s\n", "eng_factorytestcallback", values[i]);
    r->value = DecimalInt(values[i]);
  }
  return 0;
}

// Can be run at every start, since tables that exist count as success. A mode that cannot be set
// is only logged, while a failed open or table returns -1 and keeps the tables made before it.
int eng_sqlite_create(void) {
  const char* op = "eng_sqlite_create";
  // Made with its mode before SQLite opens it: it is never readable by others, not even
  // for a moment; one left with another mode by an older tool is set right.
  if (lt_os_create(kDbPath, kDbMode) != 0 || lt_os_chmod(kDbPath, kDbMode) != 0)
    LT_DB_LOGE("%s: cannot give %s mode %o\n", op, kDbPath, kDbMode);
  sqlite3* db = Open(op);
  if (!db) return -1;
  for (const create_row& c : kCreate) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, c.sql, nullptr, nullptr, &err);
    // SQLite reports an existing table with the general SQLITE_ERROR, which bad SQL gives too, so
    // only the message text tells them apart.
    if (rc == SQLITE_OK) {
      LT_DB_LOGD("%s: create table %s success\n", op, c.table);
    } else if (rc == SQLITE_ERROR && err && strstr(err, "already exists")) {
      LT_DB_LOGD("%s: %s already exists\n", op, c.table);
    } else {
      LT_DB_LOGE("%s: create table fail, errmsg=%s [%d:%s]\n", op, err ? err : "", sqlite3_errcode(db),
                 sqlite3_errmsg(db));
      sqlite3_free(err);
      sqlite3_close(db);
      return -1;
    }
    sqlite3_free(err);
  }
  lt_os_sync();
  sqlite3_close(db);
  return 0;
}

// Folds "no row" and "could not read" into kDbNoValue. A stored 2147483647, or a larger number
// clamped to it, looks the same here; eng_sql_factorytest_read returns 0 for it.
int eng_sql_factorytest_get(const char* name) {
  int value = kDbNoValue;
  return eng_sql_factorytest_read(name, &value) == 0 ? value : kDbNoValue;
}

// *value is written only when 0 is returned, so a caller's default survives the other two results.
int eng_sql_factorytest_read(const char* name, int* value) {
  const char* op = "eng_sql_factorytest_get";
  LT_DB_LOGD("%s: name=%s;\n", op, name);
  sqlite3* db = Open(op);
  if (!db) return -1;
  sqlite3_stmt* st = Prepare(db, "SELECT * FROM factorytest WHERE name=?", name);
  if (!st) {
    LT_DB_LOGE("%s: select table fail, errmsg=%s [%d:%s]\n", op, sqlite3_errmsg(db), sqlite3_errcode(db),
               sqlite3_errmsg(db));
    sqlite3_close(db);
    return -1;
  }
  LogSql(op, st);
  db_read_record record{name, 0, 0};
  int rc;
  // Steps by hand and feeds the callback in sqlite3_exec's form, because sqlite3_exec itself
  // cannot bind the name.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    int n = sqlite3_column_count(st);
    char* values[16];
    char* names[16];
    // The table created above has four columns; the cap keeps a wider one from overrunning the two
    // arrays.
    if (n > 16) n = 16;
    for (int i = 0; i < n; ++i) {
      // These pointers last only until the next step or finalize, so the callback must use them at
      // once. A NULL column arrives as a null pointer.
      values[i] = const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      names[i] = const_cast<char*>(sqlite3_column_name(st, i));
    }
    eng_factorytestcallback(&record, n, values, names);
  }
  // The loop also ends on errors such as a lock that outlasted the busy timeout. Without this
  // check they would pass for an absent row.
  if (rc != SQLITE_DONE) {
    LT_DB_LOGE("%s: select table fail, errmsg=%s [%d:%s]\n", op, sqlite3_errmsg(db), sqlite3_errcode(db),
               sqlite3_errmsg(db));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return -1;
  }
  int result = record.found ? record.value : kDbNoValue;
  LT_DB_LOGD("%s: select table %s success, ret=0x%x\n", op, kTable, static_cast<unsigned>(result));
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (!record.found) return 1;
  *value = record.value;
  return 0;
}

// Updates by name if a row exists, otherwise inserts. The id matters only for the insert: setting
// TEST_FM with id 11 and then with id 99 leaves the row at 11. An insert whose id belongs to
// another name breaks the primary key and returns -1.
int eng_sql_factorytest_set(const char* name, int value, int id) {
  const char* op = "eng_sql_factorytest_set";
  LT_DB_LOGD("%s: name=%s; value=%d\n", op, name, value);
  sqlite3* db = Open(op);
  if (!db) return -1;
  int rows = 0;
  // Starts as an error so that a failed Prepare, which skips the loop, takes the failure branch
  // below.
  int rc = SQLITE_ERROR;
  if (sqlite3_stmt* st = Prepare(db, "SELECT * FROM factorytest WHERE name=?", name)) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
  }
  if (rc != SQLITE_DONE) {  // an unreadable table is not an empty one
    LT_DB_LOGE("%s: select table fail, errmsg=%s [%d:%s]\n", op, sqlite3_errmsg(db), sqlite3_errcode(db),
               sqlite3_errmsg(db));
    sqlite3_close(db);
    return -1;
  }
  LT_DB_LOGD("%s: rownum=%d\n", op, rows);
  const bool insert = rows <= 0;
  sqlite3_stmt* st = nullptr;
  bool bound = false;
  if (insert) {
    // The chain stops at the first failure, leaving st either null or prepared; the single
    // finalize at the end accepts both.
    bound = sqlite3_prepare_v2(db, "INSERT INTO factorytest VALUES(?,0,?,?);", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_bind_int(st, 1, id) == SQLITE_OK &&
            sqlite3_bind_text(st, 2, name, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_int(st, 3, value) == SQLITE_OK;
  } else {
    bound = sqlite3_prepare_v2(db, "UPDATE factorytest SET value=? where name=?;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_bind_int(st, 1, value) == SQLITE_OK &&
            sqlite3_bind_text(st, 2, name, -1, SQLITE_TRANSIENT) == SQLITE_OK;
  }
  if (bound) LogSql(op, st);
  // A statement with a missing binding is never run, since SQLite would treat the unbound
  // placeholder as NULL.
  rc = bound ? sqlite3_step(st) : SQLITE_ERROR;
  int result = 0;
  if (rc == SQLITE_DONE) {
    LT_DB_LOGD(insert ? "%s: insert table %s success\n" : "%s: update table %s success\n", op, kTable);
  } else {
    LT_DB_LOGE(insert ? "%s: insert table fail, errmsg=%s [%d:%s]\n" : "%s: update table fail, errmsg=%s [%d:%s]\n",
               op, sqlite3_errmsg(db), sqlite3_errcode(db), sqlite3_errmsg(db));
    result = -1;
  }
  // Finalize comes first because sqlite3_close refuses a connection that still has statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return result;
}
