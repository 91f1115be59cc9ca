// The transfer service's database on real SQLite files: the schema, a
// database made by the service's own script elsewhere, file modes, the
// request and target functions, and a writer that waits for an outside one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "transfer_db.h"

namespace {

// Runs the db_ functions on fresh files and checks their effects both through the functions
// themselves and through separate SQLite connections, which see what was really committed. The
// functions take no handle, so db_init has to come first, and db_close before another file is
// opened; the fixture does both around its tests. Time comes from g_now through the installed
// clock, so a test sets created and updated times by assigning it. The value carries over from one
// test to the next, so a test that checks times sets it first.
int64_t g_now = 1000000;

// Rows of a query on an outside connection, as "a|b|c" lines.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  // A new connection for each call shares nothing with the one under test. Errors are not
  // reported: a query that fails gives no rows, and the caller's comparison shows it.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::vector<std::string> rows;
  // The lambda captures nothing, so that it converts to the C callback type; rows reaches it
  // through the void pointer. Returning 0 lets SQLite go on to the next row.
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** v, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

// Fields not set here are zero, so f_import is 0 and the state is 0, which is how a queued request
// is stored.
vantrel_transfer_request request(const char* target, const char* local) {
  vantrel_transfer_request r{};
  strcpy(r.target, target);
  strcpy(r.object_local, local);
  strcpy(r.object_remote, "remote/x.mxf");
  return r;
}

vantrel_transfer_target target(const char* id, const char* title) {
  vantrel_transfer_target t{};
  strcpy(t.id, id);
  strcpy(t.type, "ftp");
  strcpy(t.title, title);
  strcpy(t.host, "127.0.0.1");
  // Quotes and SQL text in the value show whether it is stored as data: TargetsSharingAnId reads
  // it back and expects it unchanged.
  strcpy(t.passw, "it's \"secret\"; DROP TABLE targets;--");
  return t;
}

class TransferDb : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "transfer.db";
    // The lambda reads g_now at each call, so assigning g_now later moves the time without
    // installing a clock again.
    db_set_clock([] { return g_now; });
    ASSERT_EQ(0, db_init(path_.c_str()));
  }
  // Runs before dir_ is destroyed, so the database is closed while its directory still exists.
  void TearDown() override { db_close(); }
  TempDir dir_;
  std::string path_;
};

TEST_F(TransferDb, SchemaModesAndAnOutsideMadeDatabase) {
  // Each row reads position, name, type, not-null flag, default and primary key flag. No target
  // column is a key, so several targets can share an id.
  EXPECT_EQ((std::vector<std::string>{"0|id|TEXT|0|NULL|0", "1|type|TEXT|0|NULL|0", "2|title|TEXT|0|NULL|0",
                                      "3|host|TEXT|0|NULL|0", "4|port|TEXT|0|NULL|0", "5|path|TEXT|0|NULL|0",
                                      "6|login|TEXT|0|NULL|0", "7|passw|TEXT|0|NULL|0"}),
            query(path_, "PRAGMA table_info(targets)"));
  EXPECT_EQ((std::vector<std::string>{"0|id|INTEGER|0|NULL|1", "1|target|TEXT|0|NULL|0", "2|f_import|INT|0|NULL|0",
                                      "3|f_delete|INT|0|NULL|0", "4|object_local|TEXT|0|NULL|0",
                                      "5|object_remote|TEXT|0|NULL|0", "6|progress|INT|0|NULL|0",
                                      "7|state|INT|0|NULL|0", "8|error|TEXT|0|NULL|0", "9|updated|INT|0|NULL|0",
                                      "10|created|INT|0|NULL|0"}),
            query(path_, "PRAGMA table_info(requests)"));
  // sqlite_master keeps the text of the CREATE statement, so a change of the indexed columns or
  // their order shows here, not just a missing index.
  auto indexes = query(path_, "SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name");
  EXPECT_EQ((std::vector<std::string>{"requests_i1|CREATE INDEX requests_i1 ON requests (created)",
                                      "requests_i2|CREATE INDEX requests_i2 ON requests (state)",
                                      "requests_i3|CREATE INDEX requests_i3 ON requests (state, created)"}),
            indexes);
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(0600u, st.st_mode & 07777);

  // The journal of a write in progress has the database file's mode.
  vantrel_transfer_request r = request("t1", "/a.mxf");
  // Gives the outside UPDATE a row to change, without which no journal would be written. The call
  // also puts the new id into r, which the progress update further down goes by.
  db_add_request(&r);
  sqlite3* other = nullptr;
  sqlite3_open(path_.c_str(), &other);
  // BEGIN IMMEDIATE takes the write lock at once, and with no COMMIT in the text the transaction
  // stays open after the call, so the journal is there to be examined.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE requests SET progress = 1;", nullptr, nullptr, nullptr));
  ASSERT_EQ(0, stat((path_ + "-journal").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // A write of ours waits for the outside writer instead of failing.
  std::thread release([other] {
    // Long enough for the update on the main thread to start while the lock is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  });
  r.progress = 50;
  EXPECT_EQ(0, db_update_request_progress(&r));
  // The thread must be done with the connection before it is closed.
  release.join();
  sqlite3_close(other);
  // 50 rather than the outside writer's 1 shows that our write came after that commit and was not
  // lost.
  EXPECT_EQ((std::vector<std::string>{"50"}), query(path_, "SELECT progress FROM requests"));
  db_close();

  // A database made by the same script with the sqlite3 program works, and
  // the script run again at start stops harmlessly at its first index.
  std::string other_path = dir_ / "outside.db";
  std::string out;
  // The inserted row names three columns and leaves the others NULL, so reading it also covers
  // NULL text and numbers.
  ASSERT_EQ(0, run_program({"sqlite3", other_path,
                            "CREATE TABLE IF NOT EXISTS targets (id TEXT, type TEXT, title TEXT, host TEXT, port TEXT, "
                            "path TEXT, login TEXT, passw TEXT);"
                            "CREATE TABLE IF NOT EXISTS requests (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, "
                            "f_import INT, f_delete INT, object_local TEXT, object_remote TEXT, progress INT, state INT, "
                            "error TEXT, updated INT, created INT);"
                            "CREATE INDEX requests_i1 ON requests (created);"
                            "CREATE INDEX requests_i2 ON requests (state);"
                            "CREATE INDEX requests_i3 ON requests (state, created);"
                            "INSERT INTO requests (target, state, created) VALUES ('t9', 0, 5);"},
                           &out));
  ASSERT_EQ(0, db_init(other_path.c_str()));
  vantrel_transfer_request got{};
  ASSERT_EQ(1, db_find_request(REQ_QUEUED, 1, 0, &got));
  EXPECT_STREQ("t9", got.target);
  // The outside row took id 1, so this one gets 2; the id that r still holds from the first
  // database plays no part.
  EXPECT_EQ(2, db_add_request(&r));
  // The sqlite3 program was told nothing about the file's mode; once db_init has opened the file
  // it must be 0600 all the same.
  ASSERT_EQ(0, stat(other_path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(TransferDb, RequestsNewestFirstUpdatesAndCleanup) {
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) {
    // The created times are 1000000, 1000001, 1000002, 1000003 and 1000003, so the order of ids 4
    // and 5 depends on the id alone.
    g_now = 1000000 + (i == 4 ? 3 : i);  // the last two share a second
    vantrel_transfer_request r = request("t1", ("/o" + std::to_string(i)).c_str());
    ids.push_back(db_add_request(&r));
    EXPECT_EQ(g_now, r.created);
    EXPECT_EQ(0, r.state);
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), ids);
  vantrel_transfer_request rs[10];
  ASSERT_EQ(5, db_find_request(REQ_QUEUED, 10, 0, rs));
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) order.push_back(rs[i].id);
  EXPECT_EQ((std::vector<int>{5, 4, 3, 2, 1}), order);  // newest created, then newest id
  // A limit of 2 after skipping 1: id 5 is passed over, and 4 and 3 follow.
  ASSERT_EQ(2, db_find_request(REQ_LIST_ALL, 2, 1, rs));
  EXPECT_EQ(4, rs[0].id);
  EXPECT_EQ(3, rs[1].id);
  // A read that stopped before the last row holds no lock: an outside
  // writer that does not wait at all still commits.
  sqlite3* other = nullptr;
  sqlite3_open(path_.c_str(), &other);
  // This connection has no busy timeout, so a read lock left behind by the search would make it
  // fail at once with SQLITE_BUSY.
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "UPDATE requests SET error = 'x' WHERE id = 1", nullptr, nullptr, nullptr));
  sqlite3_close(other);

  // The result is 1 just when this call moved the request from queued to running, so of several
  // claimers one at most gets the job.
  EXPECT_EQ(1, db_claim_request(5));
  EXPECT_EQ(0, db_claim_request(5));  // taken already
  EXPECT_EQ(0, db_claim_request(99));
  ASSERT_EQ(1, db_get_request(5, rs));
  EXPECT_EQ(REQ_RUNNING, rs[0].state);
  EXPECT_EQ(0, db_get_request(99, rs));

  g_now = 1000100;
  // Apart from id, state and error the struct is empty. The checks on object_local and
  // object_remote below show that an update leaves those columns as they were.
  vantrel_transfer_request r{};
  r.id = 2;
  r.state = REQ_FAILED;
  strcpy(r.error, "transfer [ftp://h/x] failed with 78: 'quoted'");
  EXPECT_EQ(0, db_update_request_state(&r));
  EXPECT_EQ(1000100, r.updated);
  r.progress = 42;
  EXPECT_EQ(0, db_update_request_progress(&r));
  ASSERT_EQ(1, db_get_request(2, rs));
  // State 3 and the error text survive the progress update that followed, so that call does not
  // write them back from the struct.
  EXPECT_EQ((std::make_tuple(3, 42, std::string("transfer [ftp://h/x] failed with 78: 'quoted'"), int64_t{1000100})),
            std::make_tuple(rs[0].state, rs[0].progress, std::string(rs[0].error), rs[0].updated));
  EXPECT_STREQ("/o1", rs[0].object_local);
  EXPECT_STREQ("remote/x.mxf", rs[0].object_remote);
  r.id = 77;  // a missing row changes nothing and is no error
  EXPECT_EQ(0, db_update_request_state(&r));
  EXPECT_EQ(0, db_del_request(77));
  EXPECT_EQ(5, db_count_request());
  ASSERT_EQ(1, db_find_request(REQ_FAILED, 10, 0, rs));

  // Rows created more than three days ago go, whatever their state.
  g_now = 1000000 + 259200 + 2;
  EXPECT_EQ(0, db_cleanup_requests());
  ASSERT_EQ(3, db_find_request(REQ_LIST_ALL, 10, 0, rs));
  // Request 5 is still marked running from the claim above; deleting does not look at the state.
  EXPECT_EQ(0, db_del_request(5));
  EXPECT_EQ(2, db_count_request());
  EXPECT_EQ(0, db_clear_requests());
  EXPECT_EQ(0, db_count_request());
}

TEST_F(TransferDb, TargetsSharingAnId) {
  vantrel_transfer_target a = target("t1", "first"), b = target("t1", "second"), c = target("t2", "other");
  EXPECT_EQ(0, db_add_target(&a));
  EXPECT_EQ(0, db_add_target(&b));
  EXPECT_EQ(0, db_add_target(&c));
  vantrel_transfer_target got[5];
  // One target comes back even though two share the id, and it is the one added first.
  ASSERT_EQ(1, db_get_target("t1", got));
  EXPECT_STREQ("first", got[0].title);
  EXPECT_STREQ(a.passw, got[0].passw);
  // The whole text is compared as an id. Pasted into the SQL it would match every row instead of
  // none.
  EXPECT_EQ(0, db_get_target("t1' OR '1'='1", got));
  // Targets are listed in the order they were added, so skipping one leaves "second" and "other".
  ASSERT_EQ(2, db_get_targets(2, 1, got));
  EXPECT_STREQ("second", got[0].title);
  EXPECT_STREQ("other", got[1].title);
  vantrel_transfer_target u = target("t1", "renamed");
  strcpy(u.type, "scp");
  // An update goes by id and so changes both rows named t1; the delete further down removes both
  // in the same way.
  EXPECT_EQ(0, db_update_target(&u));
  ASSERT_EQ(3, db_get_targets(10, 0, got));
  EXPECT_STREQ("renamed", got[0].title);
  EXPECT_STREQ("renamed", got[1].title);
  EXPECT_STREQ("scp", got[1].type);
  EXPECT_EQ(0, db_del_target("t1"));
  ASSERT_EQ(1, db_get_targets(10, 0, got));
  EXPECT_STREQ("t2", got[0].id);
  EXPECT_EQ(0, db_del_target("none"));
}

// Does without the fixture, whose SetUp would open a database. The -14 results count on none being
// open, which holds because TearDown closes the one before.
TEST(TransferDbFailures, UnopenableFileAndStatementsWithoutDatabase) {
  TempDir dir;
  // The directories above the file do not exist and db_init does not make them, so opening fails.
  EXPECT_LT(db_init((dir / "missing/dir/x.db").c_str()), 0);
  vantrel_transfer_request r{};
  EXPECT_EQ(-14, db_find_request(REQ_QUEUED, 1, 0, &r));
  EXPECT_EQ(-14, db_add_request(&r));
  EXPECT_EQ(-14, db_count_request());
  // Closing has to work after a failed db_init too.
  db_close();
}

}  // namespace
