// Result database "/productinfo/engtest.db": tables factorytest, str2int, str2str;
// one factorytest row per item name holding its test_result.
// Every call opens the database, runs prepared statements with bound values and
// closes it; a locked database is waited for (g_lt_timing.db_busy_ms) before a
// call gives up. Logs under "RESDB". Never leaves the file writable for others.
#pragma once

constexpr int kDbNoValue = 2147483647;  // no such row, a NULL value, or any error

int eng_sqlite_create(void);
int eng_sql_factorytest_get(const char* name);
// The same read, telling an absent row from a failure: 0 with *value set, 1 when
// there is no row (or only a NULL value), -1 when the database could not be read.
int eng_sql_factorytest_read(const char* name, int* value);
int eng_sql_factorytest_set(const char* name, int value, int id);

// Row callback of the read (SQLite exec callback form); record is a db_read_record.
struct db_read_record {
  const char* name;
  int value;
  int found;
};
int eng_factorytestcallback(void* record, int columns, char** values, char** names);
