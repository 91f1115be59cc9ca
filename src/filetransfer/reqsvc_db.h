// What the two request services' databases have in common: one
// process-wide connection whose mutex every statement holds for its whole
// run, the clock of the created/updated columns, and the statements on the
// "requests" queue whose columns both tables have (id, progress, state,
// error, updated). Each service keeps its own table, its own statement list
// (in its own order) and its own row readers; the calls below take the
// index of the service's statement.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "sqlite_db.h"

class ReqDb {
 public:
  ReqDb(const char* const* sql, int count);

  // Opens the file (its failure logged by open_failed in the service's own
  // words), runs the create script (its result logged) and prepares every
  // statement: 0, or the negated SQLite code.
  int init(const char* path, const char* create, void (*open_failed)(const char* path, const char* err));
  int close();
  void set_clock(std::function<int64_t()> now);

  // The list statement of type: by_state with the state bound first unless
  // every is set, then limit and offset; reset and bound, the lock held by
  // the caller.
  SqlStmt& bind_list(int all, int by_state, bool every, int type, int limit, int offset);
  // The row with the id read by read(stmt, out): 1 found, 0 absent, -14.
  template <class T, class F>
  int get_request(int i, int id, T* out, F read) {
    std::lock_guard<std::mutex> g(lock);
    SqlStmt& s = st(i);
    s.reset();
    s.bind(1, static_cast<int64_t>(id));
    return sql_read_rows("db_get_request", db, s, 1, out, read);
  }
  // Runs the bound insert: the new row id (also into *id), or -14 (*id
  // left as it was).
  int run_insert(SqlStmt& s, int* id);
  // Set *updated = now; write state and error (or progress) of row id:
  // 0 or -14.
  int update_state(int i, int id, int state, const char* error, int64_t* updated);
  int update_progress(int i, int id, int progress, int64_t* updated);
  int del_request(int i, int id);
  // Moves a queued request to running: 1 when this call did it, 0 when the
  // row was no longer queued (or is gone), -14.
  int claim_request(int i, int id);

  // For the service's own statements: hold lock around their use.
  std::mutex lock;
  SqlDb db;
  SqlStmt& st(int i) { return st_[i]; }
  int64_t now() const { return now_(); }

 private:
  const char* const* sql_;
  int count_;
  std::unique_ptr<SqlStmt[]> st_;
  std::function<int64_t()> now_;
};
