// Engine calls against the in-process stub: what goes on the wire, how the
// records are decoded, the UDP trigger, and the shared decode and audio-map
// helpers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rpc_stub.h"
#include "test_transport_stderr.h"
#include "test_wire_rows.h"
#include "vantrel_io.h"

namespace {

// Reads parameter i of a recorded call as text. A fault, such as an index past the end or a value
// that is not a string, gives "<not a text>", so a comparison with "" also fails when the
// parameter is missing.
std::string param_text(const RpcStub::Call& c, int i) {
  XrEnv env;
  XrValue v;
  xmlrpc_array_read_item(env.get(), c.params.get(), i, v.out());
  XrStr s;
  if (!env.failed()) xmlrpc_read_string(env.get(), v.get(), s.out());
  return env.failed() ? "<not a text>" : s.str();
}

// Each row pairs a client call with the method name and parameter types it must put on the wire.
// Rows that differ only in the cookie show the rule for optional arguments: a null cookie is left
// out and gives (s), while an empty one is sent and gives (ss). The overlay and cookie texts of
// playlist_append follow another rule, since nulls there still count as three strings.
TEST(EngineCallsTest, WireShapes) {
  RpcStub& stub = fresh_stub();
  // One reply serves all methods: a zero result, an empty list, and the gen, pos and idx that
  // PlaylistItems needs. It has none of the other fields that GetStatus decodes, so that row can
  // only speak for the request.
  stub.reply_all(stub_value("{s:i,s:i,s:i,s:i,s:A}", "result", 0, "gen", 0, "pos", 0, "idx", 0, "list",
                            stub_value("()").get()));
  vantrel_io_clip_t clip = {};
  strcpy(clip.name, "clip");
  clip.in = 3;
  // The insert_template row shows where these arrays end. no_assets begins with a null, so "x" is
  // not sent and the array is []. The name "b" has a null value, and only {a:s} goes out.
  const char* names[] = {"a", "b", nullptr};
  const char* values[] = {"1", nullptr, "3"};
  const char* no_assets[] = {nullptr, "x"};
  const WireRow rows[] = {
      {"getstatus", [](const char* u) { vantrel_status s; return vantrel_getstatus(u, &s); }, "VantrelIO.GetStatus", "()"},
      {"play", vantrel_play, "VantrelIO.Play", "()"},
      {"play_vari", [](const char* u) { return vantrel_play_vari(u, 1.5); }, "VantrelIO.Play", "(d)"},
      {"pause", vantrel_pause, "VantrelIO.Pause", "()"},
      {"stop", vantrel_stop, "VantrelIO.Stop", "()"},
      {"cue_play", vantrel_cue_play, "VantrelIO.CuePlay", "()"},
      {"cue_play_with_data", [](const char* u) { return vantrel_cue_play_with_data(u, 5); }, "VantrelIO.CuePlayWithData", "(i)"},
      {"record", vantrel_record, "VantrelIO.Record", "()"},
      {"cue_record null cookie", [](const char* u) { return vantrel_cue_record(u, "n", nullptr); }, "VantrelIO.CueRecord", "(s)"},
      {"cue_record empty cookie", [](const char* u) { return vantrel_cue_record(u, "n", ""); }, "VantrelIO.CueRecord", "(ss)"},
      {"cue_record_with_data", [](const char* u) { return vantrel_cue_record_with_data(u, "n", 1, 2, nullptr); }, "VantrelIO.CueRecordWithData", "(sii)"},
      {"cue_record_with_data cookie", [](const char* u) { return vantrel_cue_record_with_data(u, "n", 1, 2, "c"); }, "VantrelIO.CueRecordWithData", "(siis)"},
      {"record_next", [](const char* u) { return vantrel_record_next(u, "n", nullptr); }, "VantrelIO.RecordNext", "(s)"},
      {"record_next cookie", [](const char* u) { return vantrel_record_next(u, "n", "c"); }, "VantrelIO.RecordNext", "(ss)"},
      {"record_pause", [](const char* u) { return vantrel_record_pause(u, 1); }, "VantrelIO.RecordPause", "(i)"},
      {"playlist_clear", vantrel_playlist_clear, "VantrelIO.PlaylistClear", "()"},
      {"playlist_append", [](const char* u) { return vantrel_playlist_append(u, "n", 1, 2, nullptr, nullptr, nullptr); }, "VantrelIO.PlaylistAppend", "(siisss)"},
      {"playlist_insert", [](const char* u) { return vantrel_playlist_insert(u, 0, "n", 1, 2, nullptr, nullptr, nullptr); }, "VantrelIO.PlaylistInsert", "(isiisss)"},
      {"playlist_insert2", [&](const char* u) { return vantrel_playlist_insert2(u, 4, &clip); }, "VantrelIO.PlaylistInsert2", "(i{name:s,in:i,dur:i,overlay_name:s,overlay_pos:s,cookie:s,amap:s})"},
      {"playlist_append2", [&](const char* u) { return vantrel_playlist_append2(u, &clip); }, "VantrelIO.PlaylistAppend2", "({name:s,in:i,dur:i,overlay_name:s,overlay_pos:s,cookie:s,amap:s})"},
      {"insert_template", [&](const char* u) { return vantrel_playlist_insert_template(u, 1, "t", 0, 10, -1, no_assets, -1, names, values, nullptr); }, "VantrelIO.PlaylistInsertTemplate", "(isii[]{a:s}s)"},
      {"playlist_remove", [](const char* u) { return vantrel_playlist_remove(u, 1); }, "VantrelIO.PlaylistRemove", "(i)"},
      {"playlist_repeat_clip", [](const char* u) { return vantrel_playlist_repeat_clip(u, 1, 2); }, "VantrelIO.PlaylistRepeatClip", "(ii)"},
      {"playlist_resize_clip", [](const char* u) { return vantrel_playlist_resize_clip(u, 1, 2, 3); }, "VantrelIO.PlaylistResizeClip", "(iii)"},
      {"playlist_move", [](const char* u) { return vantrel_playlist_move(u, 1, 2); }, "VantrelIO.PlaylistMove", "(ii)"},
      {"playlist_loop", [](const char* u) { return vantrel_playlist_loop(u, 1); }, "VantrelIO.PlaylistLoop", "(i)"},
      {"playlist_seek_to", [](const char* u) { return vantrel_playlist_seek_to(u, 1, 2); }, "VantrelIO.PlaylistSeekTo", "(ii)"},
      {"playlist_seek", [](const char* u) { return vantrel_playlist_seek(u, 1); }, "VantrelIO.PlaylistSeek", "(i)"},
      {"playlist_step", [](const char* u) { return vantrel_playlist_step(u, -1); }, "VantrelIO.PlaylistStep", "(i)"},
      {"playlist_items", [](const char* u) { int g, p, i; vantrel_playlist_item* a = nullptr; int r = vantrel_playlist_items(u, &g, &p, &i, &a); free(a); return r; }, "VantrelIO.PlaylistItems", "()"},
      {"io_basename_item", [](const char* u) { return vantrel_io_basename_item(u, "x", nullptr, nullptr, nullptr); }, "VantrelIO.LibBasenameItem", "(s)"},
      {"settings_get", [](const char* u) { vantrel_io_settings s{}; return vantrel_io_settings_get(u, &s); }, "VantrelIO.SettingsGet", "()"},
      {"settings_get_modes", [](const char* u) { vantrel_io_mode** m = nullptr; int r = vantrel_io_settings_get_modes(u, &m); vantrel_io_settings_modes_free(&m); return r; }, "VantrelIO.SettingsGetModes", "()"},
      {"settings_save", vantrel_io_settings_save, "VantrelIO.SettingsSave", "()"},
      {"settings_set_mode", [](const char* u) { return vantrel_io_settings_set_mode(u, 1, 2); }, "VantrelIO.SettingsSetMode", "(ii)"},
      {"settings_set_mode2", [](const char* u) { return vantrel_io_settings_set_mode2(u, "m", "e"); }, "VantrelIO.SettingsSetMode", "(ss)"},
      {"settings_set_value", [](const char* u) { return vantrel_io_settings_set_value(u, "k", "v"); }, "VantrelIO.SettingsSetValue", "(ss)"},
  };
  for (const auto& row : rows) {
    RpcStub::Call c;
    // A fatal failure inside expect_wire_row leaves only that helper. The macro ends this test
    // too, before c is looked at.
    ASSERT_NO_FATAL_FAILURE(expect_wire_row(stub, row, &c));
    // In (isiisss) the indexes 4 to 6 are the three texts given as null. They must arrive as empty
    // strings, because leaving them out would change the parameter count.
    if (std::string(row.what) == "playlist_insert") {
      for (int i = 4; i < 7; ++i) EXPECT_EQ(param_text(c, i), "") << i;
    }
    // The type string (ss) alone does not tell which text was sent; index 1 is the cookie and must
    // be empty.
    if (std::string(row.what) == "cue_record empty cookie") {
      EXPECT_EQ(param_text(c, 1), "");
    }
  }
}

// A negative result in a well-formed reply is an answer, not a decode failure: -22 comes back
// unchanged and nothing is printed. Replies that cannot be decoded give -14 instead, as the tests
// further down show.
TEST(EngineCallsTest, NegativeResultOfSimpleCallIsReturnedSilently) {
  RpcStub& stub = fresh_stub();
  stub.reply("VantrelIO.PlaylistSeekTo", stub_value("{s:i}", "result", -22));
  int r = 0;
  std::string err = stderr_of([&] { r = vantrel_playlist_seek_to(stub.url().c_str(), 1, 2); });
  EXPECT_EQ(r, -22);
  EXPECT_EQ(err, "");
}

// Builds a GetStatus reply in which the integers from loop to tc_src run from 1 to 14, so two
// swapped fields cannot go unnoticed. Without tc_src the reply lacks exactly one key, which is
// enough to make decoding fail.
XrValue full_status(bool with_tc_src) {
  XrValue v = stub_value(
      "{s:i,s:i,s:s,s:s,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:d,s:i,s:i}", "result", 0, "status", 1, "name",
      "clip.mxf", "cookie", "ck", "loop", 1, "clip_length", 2, "clip_in", 3, "clip_dur", 4, "clip_pos", 5,
      "clip_start", 6, "clip_idx", 7, "playlist_gen", 8, "playlist_dur", 9, "playlist_pos", 10, "playlist_count", 11,
      "playlist_speed", 1.5, "rec_paused", 12, "tc_frames", 13);
  if (with_tc_src) {
    XrEnv env;
    xr_struct_set_int(env.get(), v.get(), "tc_src", 14);
  }
  return v;
}

TEST(EngineCallsTest, GetStatusFillsEveryField) {
  RpcStub& stub = fresh_stub();
  stub.reply("VantrelIO.GetStatus", full_status(true));
  vantrel_status st;
  // With this fill, a field that the call never writes cannot hold its expected value by luck.
  memset(&st, 0x5a, sizeof st);
  ASSERT_EQ(vantrel_getstatus(stub.url().c_str(), &st), 0);
  EXPECT_EQ(st.status, 1);
  EXPECT_STREQ(st.name, "clip.mxf");
  EXPECT_STREQ(st.cookie, "ck");
  // Listed in the order of the numbers in full_status, so the index printed on a failure leads
  // straight to the field.
  const int ints[] = {st.loop,         st.clip_length,  st.clip_in,      st.clip_dur,       st.clip_pos,
                      st.clip_start,   st.clip_idx,     st.playlist_gen, st.playlist_dur,   st.playlist_pos,
                      st.playlist_count, st.rec_paused, st.tc_frames,    st.tc_src};
  const int want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(ints[i], want[i]) << i;
  EXPECT_DOUBLE_EQ(st.playlist_speed, 1.5);

  // st still holds the values of the first reply, so the empty name and cookie below show that a
  // failing call clears them and leaves no old texts behind.
  stub.reply("VantrelIO.GetStatus", full_status(false));
  int r = 0;
  std::string err = stderr_of([&] { r = vantrel_getstatus(stub.url().c_str(), &st); });
  EXPECT_EQ(r, -14);
  EXPECT_STREQ(st.name, "");
  EXPECT_STREQ(st.cookie, "");
  EXPECT_NE(err.find("vantrel_getstatus: decompose value failed: "), std::string::npos) << err;
}

// The return value is the number of items, and the item array is allocated by the call and belongs
// to the caller. All four output arguments are filled from the same reply.
TEST(EngineCallsTest, PlaylistItems) {
  RpcStub& stub = fresh_stub();
  XrValue e1 = stub_value("{s:s,s:i,s:i,s:s,s:i,s:i,s:i,s:i,s:i}", "name", "a", "in", 1, "dur", 2, "cookie", "c1",
                          "length", 3, "pos", 4, "start", 5, "idx", 0, "repeat", 1);
  XrValue e2 = stub_value("{s:s,s:i,s:i,s:s,s:i,s:i,s:i,s:i,s:i}", "name", "b", "in", 6, "dur", 7, "cookie", "c2",
                          "length", 8, "pos", 9, "start", 10, "idx", 1, "repeat", 0);
  stub.reply("VantrelIO.PlaylistItems", stub_value("{s:i,s:i,s:i,s:i,s:(VV)}", "result", 2, "gen", 5, "pos", 6,
                                                   "idx", 1, "list", e1.get(), e2.get()));
  int gen = 0, pos = 0, idx = 0;
  vantrel_playlist_item* items = nullptr;
  ASSERT_EQ(vantrel_playlist_items(stub.url().c_str(), &gen, &pos, &idx, &items), 2);
  EXPECT_EQ(gen, 5);
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(idx, 1);
  EXPECT_STREQ(items[1].name, "b");
  EXPECT_STREQ(items[1].cookie, "c2");
  EXPECT_EQ(items[1].start, 10);
  // Neither item in the reply has an overlay_name key; a missing one reads as an empty text and
  // does not fail the call.
  EXPECT_STREQ(items[0].overlay_name, "");
  free(items);

  // The engine leaves "pos" and "idx" out with a negative result.
  stub.reply("VantrelIO.PlaylistItems", stub_value("{s:i,s:i}", "result", -2, "gen", 5));
  // Any non-null address will do here, and it is never followed. It makes the later null check
  // meaningful, since the call itself has to overwrite the pointer; otherwise the caller could
  // free something it does not own.
  items = reinterpret_cast<vantrel_playlist_item*>(&gen);
  int r = 0;
  std::string err = stderr_of([&] { r = vantrel_playlist_items(stub.url().c_str(), &gen, &pos, &idx, &items); });
  // The reply's own -2 does not come through, because decoding already fails on the missing "pos"
  // and "idx".
  EXPECT_EQ(r, -14);
  EXPECT_EQ(items, nullptr);
}

XrValue setting(const char* name, const char* value) { return stub_value("{s:s,s:s}", "name", name, "value", value); }

// Settings arrive as name and value texts and are matched by name. "unknown" is ignored, and the
// value of "VantrelIO" goes to identity. Success is 0 here, not the 5 that the reply carries as
// its result.
TEST(EngineCallsTest, SettingsGetStoresKnownNamesOnly) {
  RpcStub& stub = fresh_stub();
  XrValue a = setting("keyer", "x"), b = setting("unknown", "z"), c = setting("mode", "1080i50"),
          d = setting("VantrelIO", "engine-1"), e = setting("record_channels_conf", "3");
  stub.reply("VantrelIO.SettingsGet",
             stub_value("{s:i,s:(VVVVV)}", "result", 5, "list", a.get(), b.get(), c.get(), d.get(), e.get()));
  vantrel_io_settings s{};
  // The reply has no "enc" entry, so this text must survive: the call overwrites only the settings
  // it is sent and does not clear the record first.
  strcpy(s.enc, "kept");
  s.keyer = 7;
  ASSERT_EQ(vantrel_io_settings_get(stub.url().c_str(), &s), 0);
  // The old 7 is replaced although "x" is not a number; such a text is stored as 0 and does not
  // fail the call.
  EXPECT_EQ(s.keyer, 0);
  EXPECT_STREQ(s.mode, "1080i50");
  EXPECT_STREQ(s.identity, "engine-1");
  EXPECT_EQ(s.record_channels_conf, 3);
  EXPECT_STREQ(s.enc, "kept");

  // This entry has a name but no value. It stands after the good "mode" entry, so the call has
  // already stored something by the time it fails.
  XrValue bad = stub_value("{s:s}", "name", "enc");
  stub.reply("VantrelIO.SettingsGet", stub_value("{s:i,s:(VV)}", "result", 2, "list", c.get(), bad.get()));
  int r = 0;
  vantrel_io_settings s2{};
  std::string err = stderr_of([&] { r = vantrel_io_settings_get(stub.url().c_str(), &s2); });
  EXPECT_EQ(r, -14);
  EXPECT_STREQ(s2.mode, "1080i50");  // what was filled stays
  EXPECT_NE(err.find("vantrel_io_settings_get: xmlrpc_decompose_value failed: "), std::string::npos) << err;
}

// Modes come back as an array of pointers that ends with a null, and each mode has its own list
// and osds arrays. The whole tree is released with one call to vantrel_io_settings_modes_free.
TEST(EngineCallsTest, SettingsGetModes) {
  RpcStub& stub = fresh_stub();
  stub.reply("VantrelIO.SettingsGetModes", stub_value("{s:i,s:()}", "result", 0, "list"));
  vantrel_io_mode** modes = nullptr;
  ASSERT_EQ(vantrel_io_settings_get_modes(stub.url().c_str(), &modes), 0);
  // No modes is not the same as no array: even an empty list gives an allocated array that holds
  // just the closing null, so callers can loop without a special case.
  ASSERT_NE(modes, nullptr);
  EXPECT_EQ(modes[0], nullptr);
  EXPECT_EQ(vantrel_io_settings_modes_free(&modes), 0);
  EXPECT_EQ(modes, nullptr);

  XrValue p1 = stub_value("{s:i,s:s,s:s}", "idx", 0, "desc", "d0", "name", "xdcam");
  XrValue p2 = stub_value("{s:i,s:s,s:s}", "idx", 1, "desc", "d1", "name", "dnxhd");
  // The two inner lists have different shapes: "list" holds structs, while each item of "osds" is
  // an array with a single text in it.
  XrValue m = stub_value("{s:i,s:s,s:s,s:(VV),s:((s)(s))}", "idx", 2, "name", "1080i50", "desc", "HD", "list",
                         p1.get(), p2.get(), "osds", "clock", "logo");
  stub.reply("VantrelIO.SettingsGetModes", stub_value("{s:i,s:(V)}", "result", 1, "list", m.get()));
  ASSERT_EQ(vantrel_io_settings_get_modes(stub.url().c_str(), &modes), 1);
  EXPECT_EQ(modes[0]->idx, 2);
  EXPECT_STREQ(modes[0]->name, "1080i50");
  ASSERT_EQ(modes[0]->list_count, 2);
  EXPECT_STREQ(modes[0]->list[1]->name, "dnxhd");
  ASSERT_EQ(modes[0]->osds_count, 2);
  EXPECT_STREQ(modes[0]->osds[1], "logo");
  // The closing null comes after the counted entries, so osds_count is 2 and the null sits at
  // index 2.
  EXPECT_EQ(modes[0]->osds[2], nullptr);
  EXPECT_EQ(modes[1], nullptr);
  vantrel_io_settings_modes_free(&modes);
  // The free before this set modes to null, so a second one finds nothing to release and returns
  // -22. vantrel_strv_free differs here: it returns 0 for an array that is already null.
  EXPECT_EQ(vantrel_io_settings_modes_free(&modes), -22);
  EXPECT_EQ(vantrel_io_settings_modes_free(nullptr), -22);
}

TEST(EngineCallsTest, BasenameFailureLeavesNothingBehind) {
  RpcStub& stub = fresh_stub();
  // cache_shm_id travels as a 64-bit value but lands in a plain int, so the decoder has to accept
  // the wide type.
  stub.reply("VantrelIO.LibBasenameItem", stub_value("{s:i,s:s,s:s,s:I,s:s}", "result", 0, "value", "/data/a.mxf",
                                                     "object", "a.mxf", "cache_shm_id", xmlrpc_int64(77), "cache", ""));
  char value[VANTREL_TEXT], object[VANTREL_TEXT];
  int shm = 0;
  ASSERT_EQ(vantrel_io_basename_item(stub.url().c_str(), "a", value, object, &shm), 0);
  EXPECT_STREQ(value, "/data/a.mxf");
  EXPECT_STREQ(object, "a.mxf");
  EXPECT_EQ(shm, 77);
  // value, object and shm still hold the first answer. The checks below therefore prove that a
  // failing call resets all three, with -1 as the empty id.
  stub.reply("VantrelIO.LibBasenameItem", stub_value("{s:i}", "result", -2));
  int r = 0;
  std::string err = stderr_of([&] { r = vantrel_io_basename_item(stub.url().c_str(), "a", value, object, &shm); });
  // As with PlaylistItems, the missing keys decide the return value and the -2 in the reply is not
  // passed on.
  EXPECT_EQ(r, -14);
  EXPECT_STREQ(value, "");
  EXPECT_STREQ(object, "");
  EXPECT_EQ(shm, -1);
  EXPECT_NE(err.find("vantrel_lib_basename_item: decompose value failed: "), std::string::npos) << err;
}

// ---- UDP trigger -----------------------------------------------------------

struct UdpSink {
  // The sink owns this socket and closes it in the destructor, so a copy would close the same
  // descriptor twice.
  int fd = -1;
  int port = 0;
  // Binds to loopback with port 0, which lets the system choose a free port, and then asks
  // getsockname which one it was. Test runs side by side therefore do not fight over a fixed
  // number.
  UdpSink() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Two seconds at most: a datagram that never comes turns into "<nothing>" and a failed
    // comparison, not a test that hangs.
    timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSink() { close(fd); }
  // Returns one datagram at its exact length. Building the string from buf and n keeps a NUL at
  // the end, which the trigger test compares as well.
  std::string receive() {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<nothing>" : std::string(buf, n);
  }
};

// The trigger sends the method name with its closing NUL and returns the bytes sent:
// "VantrelIO.Play" has 14 characters, so 15 are expected.
TEST(EngineCallsTest, UdpTrigger) {
  UdpSink sink;
  std::string target = "127.0.0.1:" + std::to_string(sink.port);
  EXPECT_EQ(vantrel_udp_send(target.c_str(), "VantrelIO.Play"), 15);
  // The length is given because a string made from the bare literal would stop before the NUL.
  EXPECT_EQ(sink.receive(), std::string("VantrelIO.Play\0", 15));
  // The host part may be a name as well as a numeric address.
  std::string local = "localhost:" + std::to_string(sink.port);
  EXPECT_EQ(vantrel_udp_stop(local.c_str()), 15);
  EXPECT_EQ(sink.receive(), std::string("VantrelIO.Stop\0", 15));
  EXPECT_EQ(vantrel_udp_record(target.c_str()), 17);
  EXPECT_EQ(sink.receive(), std::string("VantrelIO.Record\0", 17));

  // Four targets must be refused with -22: one without a port, one with a host of 128 characters,
  // one whose port is not a number and one with an empty host.
  std::string long_host = std::string(128, 'h') + ":" + std::to_string(sink.port);
  for (const char* bad : {"127.0.0.1", long_host.c_str(), "127.0.0.1:notaport", ":1"})
    EXPECT_EQ(vantrel_udp_send(bad, "VantrelIO.Play"), -22) << bad;
}

// ---- shared helpers --------------------------------------------------------

TEST(ClientHelpersTest, AudioMap) {
  // Valid indexes run from 0 to 7. Both 8 and -1 fall outside and give "<unknown>", never a null
  // pointer.
  EXPECT_EQ(vantrel_audio_conf_count(), 8);
  EXPECT_STREQ(vantrel_audio_conf_name(1), "Stereo (2)");
  EXPECT_STREQ(vantrel_audio_conf_name(8), "<unknown>");
  EXPECT_STREQ(vantrel_audio_conf_name(-1), "<unknown>");
  EXPECT_STREQ(vantrel_audio_map_format(9), "<unknown>");
  // Reads one character of the map as a number: 0 to 9 stand for themselves and capitals go on
  // from A as 10 to Z as 35. Small letters, a negative index and a null map all count as 0.
  EXPECT_EQ(vantrel_audio_map_digit(0, "Z"), 35);
  EXPECT_EQ(vantrel_audio_map_digit(1, "0"), 0);
  EXPECT_EQ(vantrel_audio_map_digit(0, "A9"), 10);
  EXPECT_EQ(vantrel_audio_map_digit(1, "A9"), 9);
  EXPECT_EQ(vantrel_audio_map_digit(0, "a"), 0);
  EXPECT_EQ(vantrel_audio_map_digit(-1, "5"), 0);
  EXPECT_EQ(vantrel_audio_map_digit(0, nullptr), 0);
  char buf[64];
  // Digits in the map count from 0 but are printed from 1, so "01" reads as [1,2].
  EXPECT_STREQ(vantrel_audio_map_name(buf, sizeof buf, 1, "01"), "[1,2]");
  // This layout needs four digits and the map has two. The missing ones read as 0, which is
  // printed as 1, hence the second pair [1,1].
  EXPECT_STREQ(vantrel_audio_map_name(buf, sizeof buf, 3, "23"), "[3,4][1,1]");
  EXPECT_STREQ(vantrel_audio_map_name(buf, sizeof buf, 7, "01234567"), "[1,2,3,4,5,6,7,8]");
  // A buffer of 4 bytes holds three characters and the closing NUL, so the name is cut short but
  // still terminated.
  EXPECT_STREQ(vantrel_audio_map_name(buf, 4, 1, "01"), "[1,");
}

// The middle item holds a number, not a text. It is reported on stderr and skipped, the later
// texts move up, and the return value is the 2 texts kept, not the 3 in the reply.
TEST(ClientHelpersTest, SimpleListSkipsItemsThatAreNotOneText) {
  XrValue reply = stub_value("{s:i,s:((s)(i)(s))}", "result", 3, "list", "one", 2, "three");
  XrEnv env;
  char** texts = nullptr;
  int n = 0;
  // release() gives up the reply to this parser, whereas parse_custom_list in the next test only
  // borrows it through get().
  std::string err = stderr_of([&] { n = parse_simple_list_response("caller", env.get(), reply.release(), &texts); });
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(texts[0], "one");
  EXPECT_STREQ(texts[1], "three");
  EXPECT_EQ(texts[2], nullptr);
  EXPECT_NE(err.find("caller/parse_simple_list_response: xmlrpc_array_read_item failed: "), std::string::npos);
  EXPECT_EQ(vantrel_strv_free(&texts), 0);
  EXPECT_EQ(texts, nullptr);
  // Freeing an array that is already null is harmless and returns 0; only a null address of the
  // array is an error.
  EXPECT_EQ(vantrel_strv_free(&texts), 0);
  EXPECT_EQ(vantrel_strv_free(static_cast<char***>(nullptr)), -22);

  auto* rec = static_cast<vantrel_status*>(calloc(1, sizeof(vantrel_status)));
  EXPECT_EQ(utils_rec_free(&rec), 0);
  EXPECT_EQ(rec, nullptr);
  // utils_rec_free is stricter than vantrel_strv_free: a record pointer that is already null gives
  // -12.
  EXPECT_EQ(utils_rec_free(&rec), -12);
}

// A failing item ends the walk here, unlike in the simple list. "a" and "b" are kept, the number 3
// stops it and "d" is never appended.
TEST(ClientHelpersTest, CustomListKeepsItemsBeforeTheFirstFailure) {
  XrValue reply = stub_value("{s:(ssis)}", "list", "a", "b", 3, "d");
  XrEnv env;
  char** vec = nullptr;
  vantrel_strv_ensure(&vec);
  // Called per item, with out being the &vec passed below. It returns the number of items done so
  // far, index + 1, or a negative code on a fault; after "b" that number is 2, which the parser
  // returns in place of the -14.
  auto cb = [](xmlrpc_env* e, xmlrpc_value* item, void* out, int index, int) -> int {
    XrStr s;
    xmlrpc_read_string(e, item, s.out());
    if (e->fault_occurred) return -14;
    vantrel_strv_append(static_cast<char***>(out), s.c_str(), strlen(s.c_str()));
    return index + 1;
  };
  int n = 0;
  std::string err = stderr_of([&] { n = parse_custom_list("caller", env.get(), reply.get(), "list", cb, &vec); });
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(vec[1], "b");
  // The append keeps the array closed with a null, so it can be walked and freed even after the
  // early stop.
  EXPECT_EQ(vec[2], nullptr);
  vantrel_strv_free(&vec);
}

}  // namespace
