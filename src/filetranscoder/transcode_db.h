// The transcoder's database: the queue of transcode requests. One
// process-wide connection; every function holds the database mutex for its
// whole statement.
#pragma once
#include <cstdint>
#include <functional>

#include "vantrel_sched.h"

// One request in memory: the client's record, the same members in the
// same order as the table's columns.
using transcode_request = vantrel_transcode_request;

// Request states; the list type 5 asks for every state.
enum {
  TR_QUEUED = 0,
  TR_RUNNING = 1,
  TR_DONE = 2,
  TR_FAILED = 3,
  TR_CANCELLED = 4,
  TR_LIST_ALL = 5,
};

// 0, or the negated SQLite code (logged).
int db_init(const char* path);
int db_close();

// Newest created first (ties: newest id first); type 5 lists every state.
// The number read, or -14.
int db_find_request(int type, int limit, int offset, transcode_request* out);
int db_get_request(int id, transcode_request* out);  // 1 found, 0 absent, -14
// Sets created = updated = now and state 0; the new row id, or -14.
int db_add_request(transcode_request* r);
// Set updated = now in r; write state and error (or progress) of r's id.
int db_update_request_state(transcode_request* r);
int db_update_request_progress(transcode_request* r);
int db_del_request(int id);
// Moves a queued request to running; 1 when this call did it, 0 when the
// row was no longer queued (or is gone), -14.
int db_claim_request(int id);

// Seconds since the epoch for created/updated; tests set their own.
void db_set_clock(std::function<int64_t()> now);
