/*
 * Runs the shared queue statements on one SQLite connection, each reset and bound afresh before it
 * is run. init prepares them by index and close finalizes them. The mutex is not recursive: code
 * holding it for its own statements may call bind_list and run_insert, but a method that locks
 * would deadlock.
 */
#include "reqsvc_db.h"

#include <ctime>
#include <string>

#include "log.h"

ReqDb::ReqDb(const char* const* sql, int count)
    : sql_(sql), count_(count), st_(std::make_unique<SqlStmt[]>(count)), now_([] {
        return static_cast<int64_t>(time(nullptr));
      }) {}

int ReqDb::init(const char* path, const char* create, void (*open_failed)(const char* path, const char* err)) {
  std::lock_guard<std::mutex> g(lock);
  std::string err;
  int r = db.open(path ? path : "", 5000, &err);
  if (r != SQLITE_OK) {
    open_failed(path ? path : "", err.c_str());
    return -r;
  }
  log_msg(LOG_INFO, "%s: db_create_sql returns %d", "db_init", db.exec(create));
  r = sql_prepare_all(db, st_.get(), sql_, count_, "db_init");
  return r == SQLITE_OK ? 0 : -r;
}

int ReqDb::close() {
  std::lock_guard<std::mutex> g(lock);
  // Statements go before the connection, which SQLite does not close while any is unfinalized.
  for (int i = 0; i < count_; ++i) st_[i].finalize();
  db.close();
  return 0;
}

void ReqDb::set_clock(std::function<int64_t()> now) {
  std::lock_guard<std::mutex> g(lock);
  now_ = std::move(now);
}

SqlStmt& ReqDb::bind_list(int all, int by_state, bool every, int type, int limit, int offset) {
  SqlStmt& s = st(every ? all : by_state);
  s.reset();
  int i = 1;
  // The state shifts the later positions: by_state binds state 1, limit 2, offset 3, while all
  // binds limit 1, offset 2.
  if (!every) s.bind(i++, static_cast<int64_t>(type));
  s.bind(i++, static_cast<int64_t>(limit));
  s.bind(i, static_cast<int64_t>(offset));
  return s;
}

int ReqDb::run_insert(SqlStmt& s, int* id) {
  // The caller must hold the lock from binding until this returns, or another insert on the
  // connection could change the row id read below.
  if (int e = sql_run_done("db_add_request", db, s)) return e;
  *id = static_cast<int>(sqlite3_last_insert_rowid(db.get()));
  return *id;
}

int ReqDb::update_state(int i, int id, int state, const char* error, int64_t* updated) {
  std::lock_guard<std::mutex> g(lock);
  *updated = now();
  SqlStmt& s = st(i);
  s.reset();
  s.bind(1, static_cast<int64_t>(state));
  s.bind(2, error);
  s.bind(3, *updated);
  s.bind(4, static_cast<int64_t>(id));
  return sql_run_done("db_update_request_state", db, s);
}

int ReqDb::update_progress(int i, int id, int progress, int64_t* updated) {
  std::lock_guard<std::mutex> g(lock);
  *updated = now();
  SqlStmt& s = st(i);
  s.reset();
  s.bind(1, static_cast<int64_t>(progress));
  s.bind(2, *updated);
  s.bind(3, static_cast<int64_t>(id));
  return sql_run_done("db_update_request_progress", db, s);
}

int ReqDb::del_request(int i, int id) {
  std::lock_guard<std::mutex> g(lock);
  SqlStmt& s = st(i);
  s.reset();
  s.bind(1, static_cast<int64_t>(id));
  return sql_run_done("db_del_request", db, s);
}

int ReqDb::claim_request(int i, int id) {
  std::lock_guard<std::mutex> g(lock);
  SqlStmt& s = st(i);
  s.reset();
  s.bind(1, now());
  s.bind(2, static_cast<int64_t>(id));
  if (int e = sql_run_done("db_claim_request", db, s)) return e;
  // An update that matches no row still succeeds, so the change count decides who won the claim.
  // It is read under the same lock, before another statement can replace it.
  return sqlite3_changes(db.get()) == 1 ? 1 : 0;
}
