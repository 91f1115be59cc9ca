#include "transcode_db.h"

#include <ctime>
#include <mutex>

#include "log.h"
#include "sqlite_db.h"
#include "vantrel_transport.h"

namespace {

// A plain CREATE TABLE: on an existing database it fails and the script
// stops there, with the table and its indexes already in place.
const char* kCreate =
    "CREATE TABLE requests (id INTEGER PRIMARY KEY AUTOINCREMENT, updated INT, created INT, f_delete INT, "
    "src_object TEXT, src_local TEXT, dst_object TEXT, dst_local TEXT, _in TEXT, dur TEXT, factory TEXT, "
    "profile TEXT, progress INT, state INT, error TEXT, audio_map TEXT, audio_conf INT, timecode TEXT, osd TEXT, "
    "transfer_target TEXT, transfer_f_delete INT);"
    "CREATE INDEX IF NOT EXISTS requests_i1 ON requests (created);"
    "CREATE INDEX IF NOT EXISTS requests_i2 ON requests (state);"
    "CREATE INDEX IF NOT EXISTS requests_i3 ON requests (state, created);";

enum stmt_id { S_FIND_ALL, S_FIND_STATE, S_GET, S_ADD, S_UPDATE_STATE, S_UPDATE_PROGRESS, S_DEL, S_CLAIM, S_COUNT_OF };

const char* const kSql[S_COUNT_OF] = {
    "SELECT * FROM requests ORDER BY created DESC, id DESC LIMIT ? OFFSET ?",
    "SELECT * FROM requests WHERE state = ? ORDER BY created DESC, id DESC LIMIT ? OFFSET ?",
    "SELECT * FROM requests WHERE id = ?",
    "INSERT INTO requests (updated, created, f_delete, src_object, src_local, dst_object, dst_local, _in, dur, "
    "factory, profile, progress, state, error, audio_map, audio_conf, timecode, osd, transfer_target, "
    "transfer_f_delete) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE requests SET state = ?, error = ?, updated = ? WHERE id = ?",
    "UPDATE requests SET progress = ?, updated = ? WHERE id = ?",
    "DELETE FROM requests WHERE id = ?",
    "UPDATE requests SET state = 1, updated = ? WHERE id = ? AND state = 0",
};

struct transcode_db {
  std::mutex lock;
  SqlDb db;
  SqlStmt st[S_COUNT_OF];
  std::function<int64_t()> now = [] { return static_cast<int64_t>(time(nullptr)); };
};

transcode_db& D() {
  static transcode_db d;
  return d;
}

void read_request(SqlStmt& s, transcode_request* r) {
  *r = transcode_request{};
  r->id = s.i32(0);
  r->updated = s.i64(1);
  r->created = s.i64(2);
  r->f_delete = s.i32(3);
  vantrel_copy(r->src_object, s.text(4));
  vantrel_copy(r->src_local, s.text(5));
  vantrel_copy(r->dst_object, s.text(6));
  vantrel_copy(r->dst_local, s.text(7));
  vantrel_copy(r->in, s.text(8));
  vantrel_copy(r->dur, s.text(9));
  vantrel_copy(r->factory, s.text(10));
  vantrel_copy(r->profile, s.text(11));
  r->progress = s.i32(12);
  r->state = s.i32(13);
  vantrel_copy(r->error, s.text(14));
  vantrel_copy(r->audio_map, s.text(15));
  r->audio_conf = s.i32(16);
  vantrel_copy(r->timecode, s.text(17));
  vantrel_copy(r->osd, s.text(18));
  vantrel_copy(r->transfer_target, s.text(19));
  r->transfer_f_delete = s.i32(20);
}

}  // namespace

void db_set_clock(std::function<int64_t()> now) {
  std::lock_guard<std::mutex> g(D().lock);
  D().now = std::move(now);
}

int db_init(const char* path) {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  std::string err;
  int r = d.db.open(path ? path : "", 5000, &err);
  if (r != SQLITE_OK) {
    log_msg(LOG_ERROR, "%s: sqlite3_open('%s') failed: %s", "db_init", path ? path : "", err.c_str());
    return -r;
  }
  log_msg(LOG_INFO, "%s: db_create_sql returns %d", "db_init", d.db.exec(kCreate));
  r = sql_prepare_all(d.db, d.st, kSql, S_COUNT_OF, "db_init");
  return r == SQLITE_OK ? 0 : -r;
}

int db_close() {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  for (auto& s : d.st) s.finalize();
  d.db.close();
  return 0;
}

int db_find_request(int type, int limit, int offset, transcode_request* out) {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st[type == TR_LIST_ALL ? S_FIND_ALL : S_FIND_STATE];
  s.reset();
  int i = 1;
  if (type != TR_LIST_ALL) s.bind(i++, static_cast<int64_t>(type));
  s.bind(i++, static_cast<int64_t>(limit));
  s.bind(i, static_cast<int64_t>(offset));
  return sql_read_rows(__func__, d.db, s, limit, out, read_request);
}

int db_get_request(int id, transcode_request* out) {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st[S_GET];
  s.reset();
  s.bind(1, static_cast<int64_t>(id));
  return sql_read_rows(__func__, d.db, s, 1, out, read_request);
}

int db_add_request(transcode_request* r) {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  r->created = r->updated = d.now();
  r->state = TR_QUEUED;
  SqlStmt& s = d.st[S_ADD];
  s.reset();
  int i = 1;
  s.bind(i++, r->updated);
  s.bind(i++, r->created);
  s.bind(i++, static_cast<int64_t>(r->f_delete));
  for (const char* t : {r->src_object, r->src_local, r->dst_object, r->dst_local, r->in, r->dur, r->factory,
                        r->profile})
    s.bind(i++, t);
  s.bind(i++, static_cast<int64_t>(r->progress));
  s.bind(i++, static_cast<int64_t>(r->state));
  s.bind(i++, r->error);
  s.bind(i++, r->audio_map);
  s.bind(i++, static_cast<int64_t>(r->audio_conf));
  s.bind(i++, r->timecode);
  s.bind(i++, r->osd);
  s.bind(i++, r->transfer_target);
  s.bind(i, static_cast<int64_t>(r->transfer_f_delete));
  if (int e = sql_run_done(__func__, d.db, s)) return e;
  r->id = static_cast<int>(sqlite3_last_insert_rowid(d.db.get()));
  return r->id;
}

int db_update_request_state(transcode_request* r) {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  r->updated = d.now();
  SqlStmt& s = d.st[S_UPDATE_STATE];
  s.reset();
  s.bind(1, static_cast<int64_t>(r->state));
  s.bind(2, r->error);
  s.bind(3, r->updated);
  s.bind(4, static_cast<int64_t>(r->id));
  return sql_run_done(__func__, d.db, s);
}

int db_update_request_progress(transcode_request* r) {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  r->updated = d.now();
  SqlStmt& s = d.st[S_UPDATE_PROGRESS];
  s.reset();
  s.bind(1, static_cast<int64_t>(r->progress));
  s.bind(2, r->updated);
  s.bind(3, static_cast<int64_t>(r->id));
  return sql_run_done(__func__, d.db, s);
}

int db_del_request(int id) {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st[S_DEL];
  s.reset();
  s.bind(1, static_cast<int64_t>(id));
  return sql_run_done(__func__, d.db, s);
}

int db_claim_request(int id) {
  transcode_db& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.st[S_CLAIM];
  s.reset();
  s.bind(1, d.now());
  s.bind(2, static_cast<int64_t>(id));
  if (int e = sql_run_done(__func__, d.db, s)) return e;
  return sqlite3_changes(d.db.get()) == 1 ? 1 : 0;
}
