// Scheduler, transfer and transcoder calls against the in-process stub.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_transport_replies.h"
#include "test_transport_stderr.h"
#include "test_wire_rows.h"
#include "vantrel_sched.h"

namespace {

TEST(SchedCallsTest, WireShapes) {
  RpcStub& stub = fresh_stub();
  vantrel_sched_item item{};
  vantrel_transfer_request treq{};
  vantrel_transcode_request creq{};
  // The lambdas capture these arrays by reference, so they must live until the loop ends. Their
  // size equals the limit of 2 passed in the list calls.
  auto reqs = std::make_unique<vantrel_transfer_request[]>(2);
  auto creqs = std::make_unique<vantrel_transcode_request[]>(2);
  auto targets = std::make_unique<vantrel_transfer_target[]>(2);
  // The rows ignore the results, but a call that allocates still has its output freed here. The
  // list calls need each element freed and then the array; a negative count skips the loop, and
  // free accepts null.
  const WireRow rows[] = {
      {"sched_item_add", [&](const char* u) { vantrel_sched_item_add(u, &item); }, "VantrelSched.SchedAddItem", "(IIIIIIiiissssiss)"},
      {"sched_item_del", [](const char* u) { vantrel_sched_item_del(u, 1); }, "VantrelSched.SchedDeleteItem", "(i)"},
      {"sched_item_enable", [](const char* u) { vantrel_sched_item_enable(u, 1, 0); }, "VantrelSched.SchedEnableItem", "(ii)"},
      {"sched_item_get", [](const char* u) { vantrel_sched_item* p = nullptr; vantrel_sched_item_get(u, 1, &p); free(p); }, "VantrelSched.SchedGetItem", "(i)"},
      {"sched_item_list", [](const char* u) { vantrel_sched_item** a = nullptr; int n = vantrel_sched_item_list(u, &a); for (int i = 0; i < n; ++i) free(a[i]); free(a); }, "VantrelSched.SchedListItems", "()"},
      {"sched_log_list", [](const char* u) { vantrel_sched_log** a = nullptr; int n = vantrel_sched_log_list(u, &a); for (int i = 0; i < n; ++i) free(a[i]); free(a); }, "VantrelSched.SchedListLogs", "()"},
      {"sched_expand_curr", [](const char* u) { vantrel_sched_expand_curr(u, 60); }, "VantrelSched.SchedExpandCurr", "(i)"},
      {"sched_get_state", [](const char* u) { vantrel_sched_state s; vantrel_sched_get_state(u, &s); }, "VantrelSched.SchedGetState", "()"},
      {"filetransfer_request_add", [&](const char* u) { vantrel_filetransfer_request_add(u, &treq); }, "VantrelFileTransfer.RequestAdd", "(siiss)"},
      {"filetransfer_request_del", [](const char* u) { vantrel_filetransfer_request_del(u, 1); }, "VantrelFileTransfer.RequestDel", "(i)"},
      {"filetransfer_request_cancel", [](const char* u) { vantrel_filetransfer_request_cancel(u, 1); }, "VantrelFileTransfer.RequestCancel", "(i)"},
      {"filetransfer_request_restart", [](const char* u) { vantrel_filetransfer_request_restart(u, 1); }, "VantrelFileTransfer.RequestRestart", "(i)"},
      {"filetransfer_request_get", [&](const char* u) { vantrel_filetransfer_request_get(u, 1, &treq); }, "VantrelFileTransfer.RequestGet", "(i)"},
      {"filetransfer_requests_list", [&](const char* u) { vantrel_filetransfer_requests_list(u, 0, 0, 2, reqs.get()); }, "VantrelFileTransfer.RequestsList", "(iii)"},
      {"filetransfer_targets_list", [&](const char* u) { vantrel_filetransfer_targets_list(u, 0, 2, targets.get()); }, "VantrelFileTransfer.TargetsList", "(ii)"},
      {"filetransfer_probe", [](const char* u) { vantrel_filetransfer_probe(u, "t", "o"); }, "VantrelFileTransfer.ProbeRemote", "(ss)"},
      {"filetransfer_list", [](const char* u) { char** v = nullptr; vantrel_filetransfer_list(u, "t", "/", &v); vantrel_strv_free(&v); }, "VantrelFileTransfer.ListRemote", "(ss)"},
      {"filetranscoder_request_add", [&](const char* u) { vantrel_filetranscoder_request_add(u, &creq); }, "VantrelFileTranscoder.RequestAdd", "(ssssssisisssi)"},
      {"filetranscoder_request_del", [](const char* u) { vantrel_filetranscoder_request_del(u, 1); }, "VantrelFileTranscoder.RequestDel", "(i)"},
      {"filetranscoder_request_cancel", [](const char* u) { vantrel_filetranscoder_request_cancel(u, 1); }, "VantrelFileTranscoder.RequestCancel", "(i)"},
      {"filetranscoder_request_restart", [](const char* u) { vantrel_filetranscoder_request_restart(u, 1); }, "VantrelFileTranscoder.RequestRestart", "(i)"},
      {"filetranscoder_requests_list", [&](const char* u) { vantrel_filetranscoder_requests_list(u, 0, 0, 2, creqs.get()); }, "VantrelFileTranscoder.RequestsList", "(iii)"},
  };
  for (const auto& row : rows) {
    RpcStub::Call c;
    // A fatal failure inside a helper only returns from that helper. The macro carries it up and
    // ends the test at the first bad row.
    ASSERT_NO_FATAL_FAILURE(expect_wire_row(stub, row, &c));
  }
}

TEST(SchedCallsTest, ItemAddSendsFieldsInWireOrder) {
  RpcStub& stub = fresh_stub();
  vantrel_sched_item it{};
  // Each number is different, so two swapped fields cannot cancel out in the checks below.
  it.min = 1, it.hour = 2, it.day = 3, it.weekday = 4, it.month = 5, it.year = 6;
  it.enabled = 7, it.duration = 8, it.tc = 9, it.start_time = 10;
  strcpy(it.title, "title"), strcpy(it.path, "path"), strcpy(it.mode, "mode"), strcpy(it.enc, "enc");
  strcpy(it.transfer, "transfer"), strcpy(it.prefix, "prefix");
  vantrel_sched_item_add(stub.url().c_str(), &it);
  XrEnv env;
  xmlrpc_int64 i8[6];
  int en, dur, tc, st;
  XrStr title, path, mode, enc, transfer, prefix;
  // start_time travels after the enc string and not beside the other numbers, so the struct's
  // assignment order above is not the wire order. The decompose also fails on a wrong type, for
  // instance if one of the six calendar fields went out as 32 bits.
  xmlrpc_decompose_value(env.get(), stub.last().params.get(), "(IIIIIIiiissssiss)", &i8[0], &i8[1], &i8[2], &i8[3],
                         &i8[4], &i8[5], &en, &dur, &tc, title.out(), path.out(), mode.out(), enc.out(), &st,
                         transfer.out(), prefix.out());
  ASSERT_FALSE(env.failed()) << env.text();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i8[i], i + 1);
  EXPECT_EQ(en, 7);
  EXPECT_EQ(dur, 8);
  EXPECT_EQ(tc, 9);
  EXPECT_EQ(st, 10);
  // One joined text checks all six strings and their order at once.
  EXPECT_EQ(title.str() + path.str() + mode.str() + enc.str() + transfer.str() + prefix.str(),
            "titlepathmodeenctransferprefix");
}

std::vector<int> ids_of(vantrel_sched_item** a, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(a[i]->id);
  return v;
}

// Items and the array that holds them are separate allocations, so both levels are freed. After a
// failed call n is negative and the loop does not run.
void free_items(vantrel_sched_item** a, int n) {
  for (int i = 0; i < n; ++i) free(a[i]);
  free(a);
}

// Items come back in ascending calc order, with -1 sorted as an ordinary number: 300, -1, 100 for
// ids 1, 2, 3 gives 2, 3, 1. The second case pins the order of ties. Swapping the smallest item,
// 3, with the first, 1, gives 3, 2, 1, whereas a stable sort would give 3, 1, 2.
TEST(SchedCallsTest, ItemListSortsByCalcWithSelection) {
  RpcStub& stub = fresh_stub();
  struct {
    std::vector<std::pair<int, xmlrpc_int64>> items;
    std::vector<int> want;
  } cases[] = {{{{1, 300}, {2, -1}, {3, 100}}, {2, 3, 1}}, {{{1, 5}, {2, 5}, {3, 1}}, {3, 2, 1}}};
  for (const auto& c : cases) {
    std::vector<XrValue> items;
    for (auto [id, calc] : c.items) items.push_back(sched_item(id, calc));
    stub.reply("VantrelSched.SchedListItems", list_of(int(items.size()), items));
    vantrel_sched_item** a = nullptr;
    int n = vantrel_sched_item_list(stub.url().c_str(), &a);
    EXPECT_EQ(ids_of(a, n), c.want);
    free_items(a, n);
  }
  // No "calc": the whole item fails. No "prefix": kept, the late members empty.
  XrValue no_calc = stub_value("{s:i,s:i}", "id", 1, "duration", 2);
  // One item that cannot be decoded fails the whole list with -14 (EFAULT), and the caller gets no
  // array to free.
  stub.reply("VantrelSched.SchedListItems", list_of(1, {no_calc}));
  vantrel_sched_item** a = nullptr;
  std::string err = stderr_of([&] { EXPECT_EQ(vantrel_sched_item_list(stub.url().c_str(), &a), -14); });
  EXPECT_EQ(a, nullptr);
  stub.reply("VantrelSched.SchedListItems", list_of(1, {sched_item(4, 7, true)}));
  err = stderr_of([&] { ASSERT_EQ(vantrel_sched_item_list(stub.url().c_str(), &a), 1); });
  EXPECT_EQ(a[0]->id, 4);
  EXPECT_STREQ(a[0]->transfer, "");
  EXPECT_STREQ(a[0]->prefix, "");
  EXPECT_EQ(a[0]->start_time, 0);
  // mode keeps its value although the later members could not be read, so a server that lacks
  // those members still yields a usable item. The failed decode is still reported on stderr.
  EXPECT_STREQ(a[0]->mode, "1080i50");
  EXPECT_NE(err.find("vantrel_sched_item_decompose: xmlrpc_decompose_value failed: "), std::string::npos) << err;
  free_items(a, 1);

  // A negative result from the server is passed on as the return value. The pointer still holds
  // the array freed just above, so the null check that follows shows that the call resets it even
  // when it fails.
  stub.reply("VantrelSched.SchedListItems", stub_value("{s:i}", "result", -2));
  err = stderr_of([&] { EXPECT_EQ(vantrel_sched_item_list(stub.url().c_str(), &a), -2); });
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(err, "vantrel_sched_item_list: VantrelSched.SchedListItems return -2 (No such file or directory)");
}

TEST(SchedCallsTest, ItemGetAndLogList) {
  RpcStub& stub = fresh_stub();
  stub.reply("VantrelSched.SchedGetItem", stub_value("{s:i}", "result", -2));
  // An address that is never dereferenced, used as a marker: a failed get must leave the caller's
  // pointer alone, whereas the failed list call sets it to null.
  vantrel_sched_item* keep = reinterpret_cast<vantrel_sched_item*>(0x1);
  vantrel_sched_item* p = keep;
  EXPECT_EQ(vantrel_sched_item_get(stub.url().c_str(), 9, &p), -2);
  EXPECT_EQ(p, keep);
  // V places an already built value in the struct. The temporary item lives until the end of this
  // statement, long enough for the reply to be built.
  stub.reply("VantrelSched.SchedGetItem", stub_value("{s:i,s:V}", "result", 0, "item", sched_item(9, 100).get()));
  p = nullptr;
  ASSERT_EQ(vantrel_sched_item_get(stub.url().c_str(), 9, &p), 0);
  EXPECT_EQ(p->id, 9);
  EXPECT_EQ(p->calc, 100);
  EXPECT_STREQ(p->prefix, "pre_");
  // A single item is one allocation that the caller frees.
  free(p);

  stub.reply("VantrelSched.SchedListLogs", list_of(2, {sched_log(10), sched_log(20)}));
  vantrel_sched_log** logs = nullptr;
  ASSERT_EQ(vantrel_sched_log_list(stub.url().c_str(), &logs), 2);
  EXPECT_EQ(logs[1]->start, 20);
  EXPECT_EQ(logs[1]->calc, 21);
  EXPECT_STREQ(logs[1]->prefix, "p");
  for (int i = 0; i < 2; ++i) free(logs[i]);
  free(logs);
}

// The idle and the active form of the state overlap in memory, so the fields of one form show
// through the other. Callers have to tell from the return value, 0 or 1 here, which form was
// filled.
TEST(SchedCallsTest, StateSharesStorageBetweenItsForms) {
  RpcStub& stub = fresh_stub();
  stub.reply("VantrelSched.SchedGetState",
             stub_value("{s:i,s:{s:s,s:I,s:s,s:I}}", "result", 0, "state", "s_now", "now", "t_now", xmlrpc_int64(5),
                        "s_next", "next", "t_next", xmlrpc_int64(0x700000003LL)));
  vantrel_sched_state st;
  ASSERT_EQ(vantrel_sched_get_state(stub.url().c_str(), &st), 0);
  // The 64-bit t_next lies over two 32-bit members. On a little-endian machine its low half, 3,
  // reads as status and its high half, 7, as duration.
  EXPECT_EQ(st.t_next, 0x700000003LL);
  EXPECT_STREQ(st.s_next, "next");
  EXPECT_STREQ(st.s_now, "now");
  EXPECT_EQ(st.status, 3);
  EXPECT_EQ(st.duration, 7);

  // 60 characters are more than the field holds. The text is cut to 39, leaving room for the
  // terminator.
  std::string s_end(60, 'e');
  stub.reply("VantrelSched.SchedGetState",
             stub_value("{s:i,s:{s:i,s:i,s:s,s:I,s:s,s:I,s:s,s:I}}", "result", 1, "state", "status", 2, "duration",
                        60, "s_now", "now", "t_now", xmlrpc_int64(5), "s_start", "start", "t_start", xmlrpc_int64(6),
                        "s_end", s_end.c_str(), "t_end", xmlrpc_int64(66)));
  // The positive result comes back unchanged and goes with the form that has start and end times
  // in place of the next ones.
  ASSERT_EQ(vantrel_sched_get_state(stub.url().c_str(), &st), 1);
  EXPECT_EQ(st.status, 2);
  EXPECT_EQ(st.t_end, 66);
  EXPECT_EQ(strlen(st.s_end), 39u);

  // t_next is left out, so the idle form cannot be decoded.
  stub.reply("VantrelSched.SchedGetState",
             stub_value("{s:i,s:{s:s,s:I,s:s}}", "result", 0, "state", "s_now", "now", "t_now", xmlrpc_int64(5),
                        "s_next", "next"));
  int r = 0;
  std::string err = stderr_of([&] { r = vantrel_sched_get_state(stub.url().c_str(), &st); });
  EXPECT_EQ(r, -14);
  // The reply did contain s_now, and the earlier calls had filled it too, so an empty text shows
  // that a failed call leaves neither old nor partial data.
  EXPECT_STREQ(st.s_now, "");
  EXPECT_NE(err.find("vantrel_sched_get_state: decompose value failed: "), std::string::npos) << err;
}

// For these calls the caller owns the array and the limit is its size. The return value is the
// number of entries filled, which may be below the limit.
TEST(SchedCallsTest, CallerArraysFillAtMostLimit) {
  RpcStub& stub = fresh_stub();
  std::vector<XrValue> five;
  for (int i = 0; i < 5; ++i) five.push_back(transfer_target("t" + std::to_string(i)));
  stub.reply("VantrelFileTransfer.TargetsList", list_of(5, five));
  auto targets = std::make_unique<vantrel_transfer_target[]>(5);
  // The server sends five entries although two were asked for. The client must stop at its own
  // limit, or it would write past a smaller array.
  EXPECT_EQ(vantrel_filetransfer_targets_list(stub.url().c_str(), 0, 2, targets.get()), 2);
  EXPECT_STREQ(targets[1].id, "t1");
  EXPECT_STREQ(targets[2].id, "");
  EXPECT_EQ(vantrel_filetransfer_targets_list(stub.url().c_str(), 0, 0, targets.get()), 0);

  // The third entry becomes a bare integer where a struct is expected. The call fails with -14,
  // yet the entries before it are already written, so after an error the array may be partly
  // filled.
  five[2] = stub_value("i", 5);
  stub.reply("VantrelFileTransfer.TargetsList", list_of(5, five));
  // A new zeroed array keeps texts from the earlier call from passing for results of this one.
  targets = std::make_unique<vantrel_transfer_target[]>(5);
  int r = 0;
  // The result is stored through the capture because stderr_of returns the captured text, which is
  // not needed here.
  stderr_of([&] { r = vantrel_filetransfer_targets_list(stub.url().c_str(), 0, 5, targets.get()); });
  EXPECT_EQ(r, -14);
  EXPECT_STREQ(targets[0].id, "t0");
  EXPECT_STREQ(targets[1].id, "t1");
  EXPECT_STREQ(targets[2].id, "");

  stub.reply("VantrelFileTransfer.RequestsList", list_of(2, {transfer_request(1), transfer_request(2)}));
  auto reqs = std::make_unique<vantrel_transfer_request[]>(3);
  // Two entries for a limit of three: the count follows the reply, not the array size.
  EXPECT_EQ(vantrel_filetransfer_requests_list(stub.url().c_str(), 0, 0, 3, reqs.get()), 2);
  EXPECT_EQ(reqs[1].id, 2);
  EXPECT_EQ(reqs[1].updated, 2);
  EXPECT_STREQ(reqs[1].object_remote, "a.mxf");

  stub.reply("VantrelFileTranscoder.RequestsList", list_of(1, {transcode_request(8)}));
  auto creqs = std::make_unique<vantrel_transcode_request[]>(1);
  EXPECT_EQ(vantrel_filetranscoder_requests_list(stub.url().c_str(), 0, 0, 1, creqs.get()), 1);
  EXPECT_EQ(creqs[0].id, 8);
  EXPECT_STREQ(creqs[0].timecode, "10:00:00:00");
  EXPECT_EQ(creqs[0].transfer_f_delete, 1);
}

TEST(SchedCallsTest, RequestGetKeepsTheRecordOnFailure) {
  RpcStub& stub = fresh_stub();
  vantrel_transfer_request req{};
  // The local path is the caller's own data. A successful get fills the other members and must not
  // clear it.
  strcpy(req.path_local, "/local/kept");
  stub.reply("VantrelFileTransfer.RequestGet", stub_value("{s:i,s:V}", "result", 0, "item", transfer_request(4).get()));
  EXPECT_EQ(vantrel_filetransfer_request_get(stub.url().c_str(), 4, &req), 0);
  EXPECT_EQ(req.id, 4);
  EXPECT_STREQ(req.path_local, "/local/kept");
  // id and target are present but the rest is missing. Had the call decoded straight into the
  // record, it would now hold id 5 and target x. The record must still show 4 and ftp1 from the
  // good reply.
  stub.reply("VantrelFileTransfer.RequestGet", stub_value("{s:i,s:{s:i,s:s}}", "result", 0, "item", "id", 5, "target", "x"));
  int r = 0;
  stderr_of([&] { r = vantrel_filetransfer_request_get(stub.url().c_str(), 5, &req); });
  EXPECT_EQ(r, -14);
  EXPECT_EQ(req.id, 4);
  EXPECT_STREQ(req.target, "ftp1");
}

// Local paths stay on the client: every string sent is searched for them, so a path placed in any
// text position is caught.
TEST(SchedCallsTest, TranscoderAddSendsNoLocalPaths) {
  RpcStub& stub = fresh_stub();
  vantrel_transcode_request req{};
  strcpy(req.src_object, "src"), strcpy(req.src_local, "/local/src"), strcpy(req.dst_local, "/local/dst");
  strcpy(req.osd, "clock");
  vantrel_filetranscoder_request_add(stub.url().c_str(), &req);
  XrEnv env;
  const char* texts[10] = {};
  int f_delete, conf, tfd;
  // The format has ten strings and three integers. Each string is handed over as a separate
  // allocation, which the loop below frees after checking it.
  xmlrpc_decompose_value(env.get(), stub.last().params.get(), "(ssssssisisssi)", &texts[0], &texts[1], &texts[2],
                         &texts[3], &texts[4], &texts[5], &f_delete, &texts[6], &conf, &texts[7], &texts[8],
                         &texts[9], &tfd);
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_STREQ(texts[0], "src");
  EXPECT_STREQ(texts[8], "clock");
  for (const char* t : texts) {
    EXPECT_EQ(std::string(t).find("/local"), std::string::npos) << t;
    free(const_cast<char*>(t));
  }
}

}  // namespace
