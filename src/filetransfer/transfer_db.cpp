/*
 * Stores transfer targets and transfer requests in SQLite through prepared statements kept in one
 * shared object. A call picks its statement by number, resets it, binds the values by position and
 * runs it, while the database mutex keeps other threads off the same statement. The steps requests
 * share, such as claiming or updating a state, are passed on to that object with the statement
 * number. Rows come back through two reader functions that depend on the column order of the
 * tables. db_init has to run before any call that uses a statement.
 */
#include "transfer_db.h"

#include <mutex>

#include "log.h"
#include "reqsvc_db.h"
#include "vantrel_transport.h"

namespace {

// The readers below take columns by position from SELECT *, so this order is part of the code:
// moving a column here means renumbering the reader. Existing tables are left as they are by IF
// NOT EXISTS. The id of a target has no unique constraint, so several rows may carry the same one.
const char* kCreate =
    "CREATE TABLE IF NOT EXISTS targets (id TEXT, type TEXT, title TEXT, host TEXT, port TEXT, path TEXT, "
    "login TEXT, passw TEXT);"
    "CREATE TABLE IF NOT EXISTS requests (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, f_import INT, "
    "f_delete INT, object_local TEXT, object_remote TEXT, progress INT, state INT, error TEXT, updated INT, "
    "created INT);"
    "CREATE INDEX requests_i1 ON requests (created);"
    "CREATE INDEX requests_i2 ON requests (state);"
    "CREATE INDEX requests_i3 ON requests (state, created);";

// Each value is an index into kSql, so both lists must keep the same order; S_COUNT_OF stays last
// because it is the array size.
enum stmt_id {
  S_FIND_ALL,
  S_FIND_STATE,
  S_GET_REQUEST,
  S_GET_TARGET,
  S_GET_TARGETS,
  S_ADD_TARGET,
  S_UPDATE_TARGET,
  S_DEL_TARGET,
  S_ADD_REQUEST,
  S_UPDATE_STATE,
  S_UPDATE_PROGRESS,
  S_DEL_REQUEST,
  S_COUNT,
  S_CLEAR,
  S_CLEANUP,
  S_CLAIM,
  S_COUNT_OF
};

// The placeholders of a statement are bound by number from 1, left to right. Changing the order of
// the question marks means changing the bind calls of the function that uses it.
const char* const kSql[S_COUNT_OF] = {
    "SELECT * FROM requests ORDER BY created DESC, id DESC LIMIT ? OFFSET ?",
    "SELECT * FROM requests WHERE state = ? ORDER BY created DESC, id DESC LIMIT ? OFFSET ?",
    "SELECT * FROM requests WHERE id = ?",
    "SELECT * FROM targets WHERE id = ? LIMIT 1",
    "SELECT * FROM targets LIMIT ? OFFSET ?",
    "INSERT INTO targets (id, type, title, host, port, path, login, passw) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE targets SET type = ?, title = ?, host = ?, port = ?, path = ?, login = ?, passw = ? WHERE id = ?",
    "DELETE FROM targets WHERE id = ?",
    "INSERT INTO requests (target, f_import, f_delete, object_local, object_remote, progress, state, error, "
    "updated, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE requests SET state = ?, error = ?, updated = ? WHERE id = ?",
    "UPDATE requests SET progress = ?, updated = ? WHERE id = ?",
    "DELETE FROM requests WHERE id = ?",
    "SELECT COUNT(*) FROM requests",
    "DELETE FROM requests",
    "DELETE FROM requests WHERE created < ?",
    "UPDATE requests SET state = 1, updated = ? WHERE id = ? AND state = 0",
};

// Built on first use, which C++ guarantees happens once even when several threads arrive together.
ReqDb& D() {
  static ReqDb d(kSql, S_COUNT_OF);
  return d;
}

void read_request(SqlStmt& s, vantrel_transfer_request* r) {
  *r = vantrel_transfer_request{};
  // Column numbers start at 0 here, while bind positions start at 1. The struct was cleared first,
  // so nothing of an earlier row remains when a caller's struct is used again.
  r->id = s.i32(0);
  vantrel_copy(r->target, s.text(1));
  r->f_import = s.i32(2);
  r->f_delete = s.i32(3);
  vantrel_copy(r->object_local, s.text(4));
  vantrel_copy(r->object_remote, s.text(5));
  r->progress = s.i32(6);
  r->state = s.i32(7);
  vantrel_copy(r->error, s.text(8));
  r->updated = s.i64(9);
  r->created = s.i64(10);
}

void read_target(SqlStmt& s, vantrel_transfer_target* t) {
  *t = vantrel_transfer_target{};
  // Follows the column order of the targets table. The real password is read here; hiding it is
  // left to the code that builds replies.
  vantrel_copy(t->id, s.text(0));
  vantrel_copy(t->type, s.text(1));
  vantrel_copy(t->title, s.text(2));
  vantrel_copy(t->host, s.text(3));
  vantrel_copy(t->port, s.text(4));
  vantrel_copy(t->path, s.text(5));
  vantrel_copy(t->login, s.text(6));
  vantrel_copy(t->passw, s.text(7));
}

void open_failed(const char* path, const char* err) {
  log_msg(LOG_ERROR, "db_init: unable to open db file '%s' : %s", path, err);
}

}  // namespace

void db_set_clock(std::function<int64_t()> now) { D().set_clock(std::move(now)); }

// On an existing database the first CREATE INDEX fails and ends the script
// there; the tables and indexes are already in place.
int db_init(const char* path) { return D().init(path, kCreate, open_failed); }

int db_close() { return D().close(); }

int db_find_request_each(int type, int limit, int offset,
                         const std::function<void(const vantrel_transfer_request&)>& each) {
  ReqDb& d = D();
  // The mutex stays held while each runs and is not recursive, so the callback must not call
  // another db_ function: it would wait for itself.
  std::lock_guard<std::mutex> g(d.lock);
  // Type 6 selects the statement without a state filter; any other type is bound as the state to
  // match.
  SqlStmt& s = d.bind_list(S_FIND_ALL, S_FIND_STATE, type == REQ_LIST_ALL, type, limit, offset);
  return sql_read_each(__func__, d.db, s, read_request, each);
}

int db_find_request(int type, int limit, int offset, vantrel_transfer_request* out) {
  // Counts the rows stored so far. There is no bounds check, so out needs room for limit rows, and
  // limit must not be negative, since SQLite reads a negative LIMIT as no limit.
  int n = 0;
  return db_find_request_each(type, limit, offset, [&](const vantrel_transfer_request& r) { out[n++] = r; });
}

int db_get_request(int id, vantrel_transfer_request* out) {
  return D().get_request(S_GET_REQUEST, id, out, read_request);
}

int db_get_target(const char* id, vantrel_transfer_target* out) {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st(S_GET_TARGET);
  s.reset();
  s.bind(1, id);
  return sql_read_rows(__func__, d.db, s, 1, out, read_target);
}

int db_get_targets_each(int limit, int offset, const std::function<void(const vantrel_transfer_target&)>& each) {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st(S_GET_TARGETS);
  s.reset();
  // The query has no ORDER BY, so the order of targets across pages is whatever SQLite yields.
  s.bind(1, static_cast<int64_t>(limit));
  s.bind(2, static_cast<int64_t>(offset));
  return sql_read_each(__func__, d.db, s, read_target, each);
}

int db_get_targets(int limit, int offset, vantrel_transfer_target* out) {
  int n = 0;
  return db_get_targets_each(limit, offset, [&](const vantrel_transfer_target& t) { out[n++] = t; });
}

int db_add_target(const vantrel_transfer_target* t) {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st(S_ADD_TARGET);
  s.reset();
  // Same order as the column list of the INSERT, so v[0] goes to placeholder 1 and v[7] to
  // placeholder 8.
  const char* v[] = {t->id, t->type, t->title, t->host, t->port, t->path, t->login, t->passw};
  for (int i = 0; i < 8; ++i) s.bind(i + 1, v[i]);
  return sql_run_done(__func__, d.db, s);
}

int db_update_target(const vantrel_transfer_target* t) {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st(S_UPDATE_TARGET);
  s.reset();
  // The id comes last here because its placeholder is in the WHERE clause, after the seven SET
  // values. The id itself is never changed.
  const char* v[] = {t->type, t->title, t->host, t->port, t->path, t->login, t->passw, t->id};
  for (int i = 0; i < 8; ++i) s.bind(i + 1, v[i]);
  return sql_run_done(__func__, d.db, s);
}

int db_del_target(const char* id) {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st(S_DEL_TARGET);
  s.reset();
  s.bind(1, id);
  return sql_run_done(__func__, d.db, s);
}

int db_add_request(vantrel_transfer_request* r) {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  // Both times come from one clock reading, so a new row has them equal. The state set by the
  // caller is overwritten too: every new request starts queued.
  r->created = r->updated = d.now();
  r->state = REQ_QUEUED;
  SqlStmt& s = d.st(S_ADD_REQUEST);
  s.reset();
  s.bind(1, r->target);
  s.bind(2, static_cast<int64_t>(r->f_import));
  s.bind(3, static_cast<int64_t>(r->f_delete));
  s.bind(4, r->object_local);
  s.bind(5, r->object_remote);
  s.bind(6, static_cast<int64_t>(r->progress));
  s.bind(7, static_cast<int64_t>(r->state));
  s.bind(8, r->error);
  s.bind(9, r->updated);
  s.bind(10, r->created);
  return d.run_insert(s, &r->id);
}

int db_update_request_state(vantrel_transfer_request* r) {
  // State and error text are written by one UPDATE, so a reader never sees a new state with the
  // old error.
  return D().update_state(S_UPDATE_STATE, r->id, r->state, r->error, &r->updated);
}

int db_update_request_progress(vantrel_transfer_request* r) {
  // Leaves the state column alone, so a progress report cannot undo a state written by another
  // thread.
  return D().update_progress(S_UPDATE_PROGRESS, r->id, r->progress, &r->updated);
}

int db_del_request(int id) { return D().del_request(S_DEL_REQUEST, id); }

int db_count_request() {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st(S_COUNT);
  s.reset();
  int r = s.step();
  // The count must be read before the reset below, because column values are valid only while the
  // statement stands on its row.
  int n = r == SQLITE_ROW ? s.i32(0) : sql_failed(__func__, d.db, s, r);
  s.reset();
  return n;
}

int db_clear_requests() {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st(S_CLEAR);
  s.reset();
  return sql_run_done(__func__, d.db, s);
}

int db_cleanup_requests() {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st(S_CLEANUP);
  s.reset();
  // 259200 is 3 * 24 * 3600 seconds. With the clock at 1000000 the limit is 740800: a row created
  // at 740799 goes, one created at 740800 stays. The state of the request is not looked at.
  s.bind(1, d.now() - 259200);
  return sql_run_done(__func__, d.db, s);
}

// The statement tests for state 0 and sets state 1 in one step, so of two callers claiming the
// same id only one can succeed, and a cancelled request is not started.
int db_claim_request(int id) { return D().claim_request(S_CLAIM, id); }
