/*
 * Stores transcode requests in a SQLite table and reads them back, through one ReqDb object that
 * owns the connection, the lock and the prepared statements. Listing and adding take the lock and
 * work on their statement here; the other operations pass a statement number to a ReqDb method.
 * db_init has to open the database before any request function is used. Table columns, INSERT
 * parameters and read_request are tied by position, so a change to one must be made in all three.
 */
#include "transcode_db.h"

#include <mutex>

#include "log.h"
#include "reqsvc_db.h"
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

// Each value is the index of its text in kSql, so both lists must keep the same order: S_DEL is 6
// and picks the seventh text. S_COUNT_OF stays last, as it sizes the array.
enum stmt_id { S_FIND_ALL, S_FIND_STATE, S_GET, S_ADD, S_UPDATE_STATE, S_UPDATE_PROGRESS, S_DEL, S_CLAIM, S_COUNT_OF };

// The claim tests state = 0 in the same UPDATE that sets 1, so of two callers only one can change
// the row. Those numbers are TR_QUEUED and TR_RUNNING written out and must follow the enum.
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

// Built on the first call, which C++ makes once even when several threads arrive together.
ReqDb& D() {
  static ReqDb d(kSql, S_COUNT_OF);
  return d;
}

// Reads by the column order of kCreate, since the queries use SELECT *: 0 is id, 8 is _in, 20 is
// transfer_f_delete. A column added in the middle would shift all those after it.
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

void open_failed(const char* path, const char* err) {
  // The name is spelled out because __func__ would log open_failed instead of the function the
  // caller knows.
  log_msg(LOG_ERROR, "%s: sqlite3_open('%s') failed: %s", "db_init", path, err);
}

}  // namespace

void db_set_clock(std::function<int64_t()> now) { D().set_clock(std::move(now)); }

int db_init(const char* path) { return D().init(path, kCreate, open_failed); }

int db_close() { return D().close(); }

int db_find_request(int type, int limit, int offset, transcode_request* out) {
  ReqDb& d = D();
  // Held until the rows are copied out, because the prepared statement is shared by all threads.
  // The caller's array must have room for limit rows.
  std::lock_guard<std::mutex> g(d.lock);
  SqlStmt& s = d.bind_list(S_FIND_ALL, S_FIND_STATE, type == TR_LIST_ALL, type, limit, offset);
  return sql_read_rows(__func__, d.db, s, limit, out, read_request);
}

int db_get_request(int id, transcode_request* out) { return D().get_request(S_GET, id, out, read_request); }

int db_add_request(transcode_request* r) {
  ReqDb& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  // One clock reading serves both fields, so a new row has equal times.
  r->created = r->updated = d.now();
  r->state = TR_QUEUED;
  SqlStmt& s = d.st(S_ADD);
  // SQLite refuses new bindings on a statement that has run and was not reset.
  s.reset();
  // SQLite counts parameters from 1, and the order is that of the INSERT's column list. The eight
  // texts of the loop take 4 to 11, progress 12, state 13, and transfer_f_delete ends at 20.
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
  return d.run_insert(s, &r->id);
}

// The error is written along with the state, so an empty one in r clears the stored text.
int db_update_request_state(transcode_request* r) {
  return D().update_state(S_UPDATE_STATE, r->id, r->state, r->error, &r->updated);
}

// Leaves the state column alone, so a progress report cannot undo a cancel written meanwhile.
int db_update_request_progress(transcode_request* r) {
  return D().update_progress(S_UPDATE_PROGRESS, r->id, r->progress, &r->updated);
}

// Deletes in whatever state the row is. AUTOINCREMENT never hands out an id again, so a late
// update for a deleted request cannot hit a newer one.
int db_del_request(int id) { return D().del_request(S_DEL, id); }

int db_claim_request(int id) { return D().claim_request(S_CLAIM, id); }
