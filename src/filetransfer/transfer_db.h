// The transfer service's database: remote targets and the queue of
// transfer requests. One process-wide connection; every function holds the
// database mutex for its whole statement.
#pragma once
#include <cstdint>
#include <functional>

#include "vantrel_sched.h"

// Request states; 5 lives only in a running job's memory, and 6 lists all.
enum {
  REQ_QUEUED = 0,
  REQ_RUNNING = 1,
  REQ_DONE = 2,
  REQ_FAILED = 3,
  REQ_CANCELLED = 4,
  REQ_RESTART = 5,
  REQ_LIST_ALL = 6,
};

// 0, or the negated SQLite code (logged).
int db_init(const char* path);
int db_close();

// Newest created first (ties: newest id first); type 6 lists every state.
int db_find_request(int type, int limit, int offset, vantrel_transfer_request* out);
int db_get_request(int id, vantrel_transfer_request* out);  // 1 found, 0 absent
int db_get_target(const char* id, vantrel_transfer_target* out);  // the first row with the id
int db_get_targets(int limit, int offset, vantrel_transfer_target* out);
// The same lists handed to `each` row by row (the database mutex held):
// the count read, or -14.
int db_find_request_each(int type, int limit, int offset,
                         const std::function<void(const vantrel_transfer_request&)>& each);
int db_get_targets_each(int limit, int offset, const std::function<void(const vantrel_transfer_target&)>& each);
int db_add_target(const vantrel_transfer_target* t);
int db_update_target(const vantrel_transfer_target* t);  // every row with the id
int db_del_target(const char* id);                      // every row with the id
int db_add_request(vantrel_transfer_request* r);        // the new row id
int db_update_request_state(vantrel_transfer_request* r);
int db_update_request_progress(vantrel_transfer_request* r);
int db_del_request(int id);
int db_count_request();
int db_clear_requests();
int db_cleanup_requests();  // rows created more than 3 days ago
// Moves a queued request to running; 1 when this call did it, 0 when the
// row was no longer queued (or is gone).
int db_claim_request(int id);

// Seconds since the epoch for created/updated; tests set their own.
void db_set_clock(std::function<int64_t()> now);
