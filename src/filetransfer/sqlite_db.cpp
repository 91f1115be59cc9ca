/*
 * Opens a SQLite database and runs prepared statements on it, with failed queries logged and
 * turned into -14. A caller opens the connection, prepares its statements in one go, then for each
 * run binds, steps, reads the columns and resets. A statement keeps no link to the SqlDb object,
 * so the helpers take both in order to log the connection's message.
 */
#include "sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

int SqlDb::open(const std::string& path, int busy_ms, std::string* err) {
  close();
  // Created (or narrowed) to 0600 before SQLite opens it: SQLite gives its
  // journal files the mode of the database file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);
    ::close(fd);
  }
  int r = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                          nullptr);
  if (r != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message lives in it, so it
    // is copied out before close() releases it.
    if (err) *err = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(r);
    close();
    return r;
  }
  sqlite3_busy_timeout(db_, busy_ms);
  return SQLITE_OK;
}

int SqlDb::exec(const char* sql) { return db_ ? sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE; }

void SqlDb::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

int SqlStmt::prepare(SqlDb& db, const char* sql) {
  finalize();
  // Only the pointer is kept, for the log lines, so the SQL text must stay valid as long as sql()
  // may be called.
  sql_ = sql;
  return sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr);
}

void SqlStmt::finalize() {
  if (st_) sqlite3_finalize(st_);
  st_ = nullptr;
}

// A statement that was never prepared (no database) fails its step.
void SqlStmt::reset() {
  if (!st_) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

void SqlStmt::bind(int i, const char* text) {
  // Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may
  // change at once. Null is stored as an empty string, not as SQL NULL.
  if (st_) sqlite3_bind_text(st_, i, text ? text : "", -1, SQLITE_TRANSIENT);
}

void SqlStmt::bind(int i, int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
}

int SqlStmt::step() { return st_ ? sqlite3_step(st_) : SQLITE_MISUSE; }

const char* SqlStmt::text(int col) const {
  const unsigned char* t = sqlite3_column_text(st_, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

int sql_failed(const char* fn, const SqlDb& db, const SqlStmt& s, int code) {
  log_msg(LOG_ERROR, "%s: failed to query [%s]: %d [%s]", fn, s.sql(), code, db.message());
  return -14;
}

int sql_run_done(const char* fn, const SqlDb& db, SqlStmt& s) {
  int r = s.step();
  int result = r == SQLITE_DONE ? 0 : sql_failed(fn, db, s, r);
  s.reset();
  return result;
}

int sql_prepare_all(SqlDb& db, SqlStmt* st, const char* const* sql, int count, const char* fn) {
  for (int i = 0; i < count; ++i) {
    int r = st[i].prepare(db, sql[i]);
    if (r != SQLITE_OK) {
      log_msg(LOG_ERROR, "%s: unable to preapre statement '%s': %d [%s]", fn, sql[i], r, db.message());
      for (int j = 0; j < count; ++j) st[j].finalize();
      db.close();
      return r;
    }
  }
  return SQLITE_OK;
}
