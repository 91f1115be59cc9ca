// Small RAII layer over the SQLite C API for the request services'
// databases: the connection (file mode 0600, a busy time-out) and prepared
// statements with bound parameters only.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

class SqlDb {
 public:
  SqlDb() = default;
  ~SqlDb() { close(); }
  SqlDb(const SqlDb&) = delete;
  SqlDb& operator=(const SqlDb&) = delete;

  // Opens (creating it mode 0600, the requests hold passwords) and sets the
  // busy time-out; SQLITE_OK or the SQLite code, with the message in *err.
  int open(const std::string& path, int busy_ms, std::string* err);
  // Runs a script of statements; the SQLite code (the script stops at the
  // first failing statement).
  int exec(const char* sql);
  void close();
  sqlite3* get() const { return db_; }
  const char* message() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }

 private:
  sqlite3* db_ = nullptr;
};

class SqlStmt {
 public:
  SqlStmt() = default;
  ~SqlStmt() { finalize(); }
  SqlStmt(const SqlStmt&) = delete;
  SqlStmt& operator=(const SqlStmt&) = delete;

  int prepare(SqlDb& db, const char* sql);
  void finalize();
  // Resets and clears the bindings for a new run.
  void reset();
  void bind(int i, const char* text);
  void bind(int i, int64_t v);
  int step();  // SQLITE_ROW, SQLITE_DONE or an error code
  const char* text(int col) const;
  int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  int i32(int col) const { return sqlite3_column_int(st_, col); }
  const char* sql() const { return sql_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  const char* sql_ = "";
};

// Logs a failed step as "<fn>: failed to query [<sql>]: <code> [<message>]"
// and gives -14.
int sql_failed(const char* fn, const SqlDb& db, const SqlStmt& s, int code);
// Prepares count statements of an open database; SQLITE_OK, or the code
// of the first that fails after logging it as "<fn>: unable to preapre
// statement ..." (all statements finalised, the database closed).
int sql_prepare_all(SqlDb& db, SqlStmt* st, const char* const* sql, int count, const char* fn);
// Runs a statement that returns no rows: 0 or -14 (logged).
int sql_run_done(const char* fn, const SqlDb& db, SqlStmt& s);

// Reads at most limit rows with read(s, &out[i]); the number read, or -14
// (logged) when a step fails before limit rows.
template <class T, class F>
int sql_read_rows(const char* fn, const SqlDb& db, SqlStmt& s, int limit, T* out, F read) {
  int n = 0;
  int r = SQLITE_DONE;
  while (n < limit && (r = s.step()) == SQLITE_ROW) read(s, &out[n++]);
  if (n < limit && r != SQLITE_DONE) n = sql_failed(fn, db, s, r);
  // A statement left stepping holds its read lock: no other writer could
  // commit until the next use.
  s.reset();
  return n;
}

// Hands each row to each(row) as it is stepped, nothing sized by a limit;
// the number read, or -14 (logged) when a step fails.
template <class T, class F>
int sql_read_each(const char* fn, const SqlDb& db, SqlStmt& s, F read, const std::function<void(const T&)>& each) {
  int n = 0;
  int r;
  T row;
  while ((r = s.step()) == SQLITE_ROW) {
    read(s, &row);
    each(row);
    ++n;
  }
  if (r != SQLITE_DONE) n = sql_failed(fn, db, s, r);
  s.reset();
  return n;
}
