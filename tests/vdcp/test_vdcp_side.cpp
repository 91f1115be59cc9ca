// The gateway's state without lines or engines: options, the ID answers
// from the library list, its reload, the status bits and the queue bound.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <iterator>
#include <random>

#include "log.h"
#include "rpc_stub.h"
#include "signals.h"
#include "tc_timecode.h"
#include "test_support.h"
#include "vantrel_transport.h"
#include "vdcp_hex.h"
#include "vdcp_io.h"
#include "vdcp_lib.h"
#include "vdcp_opts.h"
#include "vdcp_serial.h"
#include "vdcp_status.h"

namespace {

// Exercises the gateway's option parsing, library list helpers, status bitmap and serial answers
// inside one process. Tests that need a command answered build a Gateway and pass a request in
// hexadecimal to its ask(), which looks the frame up and has it answered. The answers draw on the
// port chosen by an earlier command, on that port's last engine status and on the library list, so
// the order of requests within a test matters. No thread empties the command queue, which lets a
// test fill it.
int parse(vdcp_instance* inst, std::vector<std::string> args) {
  args.insert(args.begin(), "VantrelVDCP");
  // The pointers lead into the strings of args, so the program name is inserted first: a later
  // insertion would move the strings and leave these dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  StderrCapture quiet;
  return vdcp_opts_parse(inst, static_cast<int>(args.size()), argv.data());
}

TEST(VdcpOptions, RequiredInOrderAndFourPortsKept) {
  struct Case {
    std::vector<std::string> args;
    int result;
  } cases[] = {
      {{"--lib=l:1", "--io=i:1"}, -22},
      {{"--serial=/dev/x", "--io=i:1"}, -22},
      {{"--serial=/dev/x", "--lib=l:1"}, -22},
      {{"--serial=/dev/x", "--lib=l:1", "--io=i:1"}, 0},
      {{"--bogus"}, -1},
  };
  for (auto& c : cases) {
    vdcp_instance inst;
    EXPECT_EQ(c.result, parse(&inst, c.args)) << c.args[0];
  }
  vdcp_instance inst;
  std::vector<std::string> args = {"--lib=l:1", "--root=media", "--debug"};
  // Six --io and five --serial values are given: the first four of each are kept and the rest are
  // dropped without failing the parse.
  for (int i = 1; i <= 6; ++i) args.push_back("--io=h:" + std::to_string(i));
  for (int i = 1; i <= 5; ++i) args.push_back("--serial=/dev/s" + std::to_string(i));
  ASSERT_EQ(0, parse(&inst, args));
  EXPECT_EQ(4, inst.io_count);
  EXPECT_EQ("h:4", inst.io[3]);
  EXPECT_EQ("http://h:4/RPC2", inst.io_url[3]);
  EXPECT_EQ(4, inst.serial_count);
  EXPECT_EQ("/dev/s4", inst.serial[3]);
  EXPECT_EQ("http://l:1/RPC2", inst.lib_url);
  EXPECT_EQ("media", inst.root);
  EXPECT_EQ(1, inst.common.debug);
  EXPECT_EQ("VantrelVDCP.log", inst.common.log_file_name);
}

TEST(VdcpLibList, IdSizeMatchesPrefixAndLength) {
  // An item matches when its name is the ID plus exactly four characters. For ABC, both ABC.mpeg
  // and ABCD.mxf have five more and are passed over, so ABC.mxf counts, with 10 s * 25 frames =
  // 250.
  std::vector<vdcp_item> items = {{"ABC.mpeg", 1}, {"ABCD.mxf", 2}, {"ABC.mxf", 10}, {"ABC.mov", 3}};
  EXPECT_EQ(250, vdcp_id_size_frames(items, "ABC"));  // the first of exactly 4 more characters
  EXPECT_EQ(50, vdcp_id_size_frames(items, "ABCD"));
  EXPECT_EQ(0, vdcp_id_size_frames(items, "AB"));
  EXPECT_EQ(0, vdcp_id_size_frames(items, "XYZ"));
  EXPECT_EQ("CLIP1", vdcp_item_id("CLIP1.mxf"));
  EXPECT_EQ("a.b", vdcp_item_id("a.b.mxf"));
  EXPECT_EQ("noext", vdcp_item_id("noext"));
}

TEST(VdcpLibList, VariableNextOverLongNamesOneIdPerFrame) {
  std::vector<vdcp_item> items;
  // Each ID is 200 characters once .mxf is cut; two of them would need over 400 bytes, more than
  // the frame's one-byte count can express.
  for (int i = 0; i < 25; ++i) items.push_back({std::string(200, static_cast<char>('a' + i)) + ".mxf", 1});
  int pos = 0;
  for (int expect = 24; expect >= 0; --expect) {
    vdcp_fields f;
    vdcp_list_batch(items, pos, &f);
    uint8_t buf[VDCP_FRAME_MAX];
    int n = 0;
    vdcp_encode_reply(VDCP_ID_NEXT, 1, buf, &n, f);
    ASSERT_LE(n, VDCP_FRAME_MAX);
    ASSERT_EQ(1, f.sent);
    EXPECT_EQ(expect, buf[4] << 8 | buf[5]);
    EXPECT_EQ(200, buf[6]);
    EXPECT_EQ('a' + pos, buf[7]);
    pos += f.sent;
  }
}

TEST(VdcpStatus, BitsAndEngineStatus) {
  uint8_t bm[VDCP_STATUS_BYTES] = {};
  status_bit_set(bm, VDCP_ST_CUED, true);
  status_bit_set(bm, VDCP_ST_CUE_FAILED, true);
  EXPECT_EQ(0x80, bm[0]);
  EXPECT_EQ(0x02, bm[13]);
  EXPECT_TRUE(status_bit_test(bm, VDCP_ST_CUE_FAILED));
  status_bit_set(bm, VDCP_ST_CUE_FAILED, false);
  EXPECT_EQ(0, bm[13]);
  status_bit_set(bm, 0x01060000, true);  // outside the five groups: nothing
  EXPECT_FALSE(status_bit_test(bm, 0x01060000));

  vantrel_status st{};
  st.status = 1;
  st.playlist_speed = 0;
  // Status 1 sets 0x04 and speed 0 adds 0x08, which makes 0x8C with the cued bit 0x80; none of the
  // engine statuses below clears that bit.
  vdcp_status_apply(bm, st);
  EXPECT_EQ(0x80 | 0x04 | 0x08, bm[0]);
  st.playlist_speed = 1;
  vdcp_status_apply(bm, st);
  EXPECT_EQ(0x80 | 0x04, bm[0]);
  // A status of -2 leaves the bits alone: handled like status 1, it would have brought 0x08 back
  // at speed 0.
  st.status = -2;
  st.playlist_speed = 0;
  vdcp_status_apply(bm, st);
  EXPECT_EQ(0x80 | 0x04, bm[0]);
  st.status = 0;
  vdcp_status_apply(bm, st);
  EXPECT_EQ(0x80 | 0x01, bm[0]);
}

TEST(VdcpCue, UpperDirectoryIdsRefused) {
  // An ID is refused when one whole part between slashes is a single or double dot; three dots, or
  // dots within a longer name, are ordinary characters. The empty ID passes here.
  for (const char* bad : {".", "..", "../x", "a/../b", "a/.", "./a"}) EXPECT_FALSE(vdcp_id_is_safe(bad)) << bad;
  for (const char* ok : {"CLIP1", "a.b", "..a", "a..", "dir/clip", "...", ""}) EXPECT_TRUE(vdcp_id_is_safe(ok)) << ok;
}

// A gateway instance with one engine port whose threads do not run: the
// serial side's answers and the queue alone.
struct Gateway {
  vdcp_instance inst;
  vdcp_serial_port sp;
  std::atomic<int> stop{0};
  Gateway() {
    inst.stop = &stop;
    inst.io_count = 1;
    inst.io_ctx[0] = std::make_unique<vdcp_io_port>();
    inst.io_ctx[0]->inst = &inst;
    inst.list = std::make_unique<vdcp_lib_list>();
    inst.list->items = {{"CLIP1.mxf", 10}, {"CLIP2.mxf", 4}};
    // sp.port stays unset, so until a test sends command 20 22 the answers are those of a
    // connection without a port.
    sp.inst = &inst;
  }
  // The reply, with its checksum; a want ending in "??" is checked by
  // hexbytes' rule, so tests write only the bytes that matter.
  std::string ask(const std::string& hex) {
    auto b = hexbytes(hex);
    // Outcomes without a reply can be told apart: "no frame" when the lookup finds no command,
    // "unrecognised" for a negative result, and an empty string for a command answered with no
    // bytes.
    const vdcp_row* row = vdcp_lookup_command(b.data(), static_cast<int>(b.size()));
    if (!row) return "no frame";
    uint8_t reply[VDCP_BUF];
    int n = vdcp_serial_answer(&sp, row, b.data(), static_cast<int>(b.size()), reply);
    return n < 0 ? "unrecognised" : hexstr(reply, n);
  }
};

TEST(VdcpSerialAnswer, QueueHoldsThirtyTwoAndRefusedCommandsChangeNoBit) {
  log_set_echo(0);
  Gateway g;
  // After the start byte and the count come two command bytes, data and the checksum, which is the
  // negated sum of what follows the count, here 0x100 - 0x10 = 0xF0.
  EXPECT_EQ("04", g.ask("02 02 10 00 F0"));  // no port: ACK, nothing queued
  EXPECT_TRUE(g.inst.io_ctx[0]->queue.empty());
  EXPECT_EQ("04", g.ask("02 03 20 22 01 BD"));
  EXPECT_EQ(g.inst.io_ctx[0].get(), g.sp.port);
  for (int i = 0; i < 32; ++i) EXPECT_EQ("04", g.ask("02 02 10 01 EF"));
  EXPECT_EQ(32u, g.inst.io_ctx[0]->queue.size());
  // Full: the ACK stays, the CUE is refused and sets no bit.
  EXPECT_EQ("04", g.ask("02 0A 20 24 43 4C 49 50 31 20 20 20 ??"));
  EXPECT_EQ(32u, g.inst.io_ctx[0]->queue.size());
  EXPECT_EQ(0, g.inst.io_ctx[0]->bitmap[0]);
  // Emptied by hand to make room; the same CUE is now queued and its bit appears, so the earlier
  // refusal came from the full queue alone.
  g.inst.io_ctx[0]->queue.clear();
  EXPECT_EQ("04", g.ask("02 0A 20 24 43 4C 49 50 31 20 20 20 ??"));
  EXPECT_EQ(0x02, g.inst.io_ctx[0]->bitmap[0]);  // cue in progress
  EXPECT_EQ("unrecognised", g.ask("02 02 20 24 BC"));
  EXPECT_EQ(1u, g.inst.io_ctx[0]->queue.size());
}

TEST(VdcpSerialAnswer, SenseRequestsFromMemory) {
  log_set_echo(0);
  Gateway g;
  EXPECT_EQ("02 05 30 85 01 00 00 4A", g.ask("02 03 30 05 01 CA"));
  EXPECT_EQ(hexstr(hexbytes("02 07 30 86 01 00 00 00 00 ??")), g.ask("02 03 30 06 01 ??"));  // no port: 0
  EXPECT_EQ(hexstr(hexbytes("02 0B 30 87 00 20 20 20 20 20 20 20 20 ??")), g.ask("02 02 30 07 C9"));
  g.ask("02 03 20 22 01 BD");
  vantrel_status& st = g.inst.io_ctx[0]->last;
  st.clip_in = 50;
  st.clip_pos = 25;  // 1 s
  st.clip_dur = 100;
  utils_strlcpy(st.cookie, "CLIP1", sizeof st.cookie);
  // 75 frames left (00:00:03:00), at 1 s, at 3 s from the clip's in.
  EXPECT_EQ(hexstr(hexbytes("02 07 30 86 00 00 03 00 00 ??")), g.ask("02 03 30 06 00 ??"));
  // The type byte is echoed and picks the figure: 00 is duration less position, 100 - 25 = 75
  // frames; 01 is the position; 02 adds the in point, 50 + 25 = 75. The time follows as frames,
  // seconds, minutes, hours.
  EXPECT_EQ(hexstr(hexbytes("02 07 30 86 01 00 01 00 00 ??")), g.ask("02 03 30 06 01 ??"));
  EXPECT_EQ(hexstr(hexbytes("02 07 30 86 02 00 03 00 00 ??")), g.ask("02 03 30 06 02 ??"));
  EXPECT_EQ("02 0B 30 87 01 43 4C 49 50 31 20 20 20 8F", g.ask("02 02 30 07 C9"));
  // CLIP1.mxf lasts 10 s, 250 frames; the seconds byte is 0x10 because each half of it holds one
  // decimal digit.
  EXPECT_EQ("02 06 30 94 00 10 00 00 2C", g.ask("02 0A 30 14 43 4C 49 50 31 20 20 20 03"));
  EXPECT_EQ("02 06 30 94 00 00 00 00 3C", g.ask("02 0A 30 14 43 4C 49 50 20 20 20 20 14"));
  EXPECT_EQ("", g.ask("02 02 10 02 EE"));  // RECORD: unprocessed
}

// POSITION REQUEST from an engine status at the ends of the int range: the
// difference and the sum are clamped, not wrapped (a negative figure is
// time code 0, as any negative count).
TEST(VdcpSerialAnswer, PositionFromFiguresAtTheIntEnds) {
  log_set_echo(0);
  Gateway g;
  g.ask("02 03 20 22 01 BD");
  vantrel_status& st = g.inst.io_ctx[0]->last;
  // The largest int, 2147483647 frames, is 85899345 s and 22 frames, then 1431655 min 45 s, then
  // 23860 h 55 min; hours show their last two digits, giving 22 45 55 60.
  struct Case {
    int dur, pos, in;
    const char* type;
    const char* want;
  } cases[] = {
      {INT_MIN, INT_MAX, 0, "00", "02 07 30 86 00 00 00 00 00 ??"},
      {INT_MAX, INT_MIN, 0, "00", "02 07 30 86 00 22 45 55 60 ??"},
      {0, INT_MAX, INT_MAX, "02", "02 07 30 86 02 22 45 55 60 ??"},
      {0, INT_MIN, INT_MIN, "02", "02 07 30 86 02 00 00 00 00 ??"},
      {0, INT_MAX, 0, "01", "02 07 30 86 01 22 45 55 60 ??"},
  };
  for (const Case& c : cases) {
    st.clip_dur = c.dur;
    st.clip_pos = c.pos;
    st.clip_in = c.in;
    EXPECT_EQ(hexstr(hexbytes(c.want)), g.ask(std::string("02 03 30 06 ") + c.type + " ??"))
        << c.dur << " " << c.pos << " " << c.in;
  }
  // Any mix of such figures and position types: always a whole answer.
  std::mt19937 rng(47);
  const int edges[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
  auto figure = [&] {
    return rng() % 2 ? edges[rng() % std::size(edges)] : static_cast<int>(static_cast<uint32_t>(rng()));
  };
  for (int i = 0; i < 2000; ++i) {
    st.clip_dur = figure();
    st.clip_pos = figure();
    st.clip_in = figure();
    char type[16];
    snprintf(type, sizeof type, "%.2X", static_cast<unsigned>(rng() % 4));
    // Ten bytes of two digits with nine blanks between them make 29 characters.
    ASSERT_EQ(29u, g.ask(std::string("02 03 30 06 ") + type + " ??").size());
  }
}

// The library list reload follows the journal counter.
TEST(VdcpLibList, OneReloadPerJournalMoveOldListKeptOnFailure) {
  log_set_echo(0);
  StderrCapture quiet;  // the client's diagnostics of the short items
  vantrel_init("VantrelVDCPTest", "v0");
  RpcStub& stub = fresh_stub();
  int amend = 5;
  // The handlers hold amend and item by reference, so assigning to them later changes what the
  // library reports without registering again.
  stub.reply_fn("VantrelLib.LibState", [&](xmlrpc_env* env, xmlrpc_value*) {
    return xmlrpc_build_value(env, "{s:i,s:I,s:i,s:I,s:I,s:()}", "result", 0, "amend_idx",
                              static_cast<xmlrpc_int64>(amend), "total_items", 1, "free_space",
                              static_cast<xmlrpc_int64>(0), "total_space", static_cast<xmlrpc_int64>(0), "amend_list");
  });
  std::string item = "A.mxf";
  stub.reply_fn("VantrelLib.LibListItems", [&](xmlrpc_env* env, xmlrpc_value*) {
    return xmlrpc_build_value(env, "{s:i,s:({s:s,s:d})}", "result", 1, "list", "name", item.c_str(), "duration", 2.0);
  });
  vdcp_instance inst;
  std::atomic<int> stop{0};
  inst.stop = &stop;
  inst.lib_url = stub.url();
  inst.root = "media";
  ASSERT_EQ(0, vdcp_lib_open(&inst));
  ASSERT_EQ(1u, inst.list->items.size());
  EXPECT_EQ("A.mxf", inst.list->items[0].name);
  auto lists = [&] {
    int n = 0;
    for (auto& c : stub.calls()) n += c.method == "VantrelLib.LibListItems";
    return n;
  };
  EXPECT_EQ(1, lists());
  vdcp_lib_check(&inst);  // journal unchanged
  EXPECT_EQ(1, lists());
  amend = 6;
  item = "B.mxf";
  // The first check sees 6 and loads again; the second finds the counter already followed and
  // makes no list call.
  vdcp_lib_check(&inst);
  vdcp_lib_check(&inst);
  EXPECT_EQ(2, lists());
  EXPECT_EQ("B.mxf", inst.list->items[0].name);
  amend = 7;
  stub.fault("VantrelLib.LibListItems", -1, "gone");
  vdcp_lib_check(&inst);
  EXPECT_EQ("B.mxf", inst.list->items[0].name);  // the old list stays
  vdcp_lib_check(&inst);                         // and the next check tries again
  // Calls three and four both failed at journal 7: a failed load does not count as having followed
  // the counter.
  EXPECT_EQ(4, lists());
}

}  // namespace

int main(int argc, char** argv) {
  // A new thread inherits its creator's signal mask, so this comes before any test can start one.
  sig_block_stop_signals();
  ::testing::InitGoogleTest(&argc, argv);
  int r = RUN_ALL_TESTS();
  vantrel_cleanup();
  return r;
}
