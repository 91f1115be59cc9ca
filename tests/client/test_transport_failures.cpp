// Every call function against a peer that is not there, that faults, or
// that answers without a usable "result": -14 and its diagnostic; and every
// list function against a list with an item that does not decode: -14,
// nothing handed out, nothing leaked.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "test_transport_replies.h"
#include "test_transport_stderr.h"
#include "vantrel.h"

namespace {

// Runs the client's call functions from one table against peers that fail in different ways, then
// checks the list functions on half-good replies and the transport on a reply without end. Each
// Row wraps a call so that it needs only a URL, which lets one loop cross the rows with the
// failure scenarios. A call is judged by its return code and by the stderr text that stderr_of
// captures around it. The stub comes from fresh_stub by reference and keeps whatever replies were
// set, so each scenario resets it before installing its own.
struct Row {
  const char* name;
  const char* call_diag;    // the name the call-failure line begins with
  // Null when both kinds of failure print the same name. Only the two basename rows set it,
  // because their call failure and their decode failure are reported under different names.
  const char* decode_diag;  // the same for a reply that does not decode
  // Takes the server URL and returns the client function's result unchanged. Wrappers that receive
  // allocated output free it themselves, so the loop over the rows has nothing to release.
  std::function<int(const char*)> call;
};

// Frees an array of n separately allocated items and then the array. A failed call gives n = -14
// and leaves the pointer null: the loop body never runs and free(nullptr) does nothing, so callers
// need no check of their own.
template <class T>
int free_counted(T** a, int n) {
  for (int i = 0; i < n; ++i) free(a[i]);
  free(a);
  return n;
}

// Builds the table on first use and returns the same one afterwards. The arrays and the buffer are
// static so that the lambdas can use them without a capture and so that they live as long as the
// table. A new client function needs a row here to be covered by the failure scenarios, with the
// name its diagnostic really starts with, which may be that of a shared helper: play, pause and
// stop all report as vantrel_method_no_arg.
const std::vector<Row>& all_calls() {
  // This list and the two below end in a null pointer, which is how the callee finds their length;
  // names and values must stay the same length, as they are read as pairs.
  static const char* names[] = {"k", nullptr};
  static const char* values[] = {"v", nullptr};
  static const char* chunks[] = {"c", nullptr};
  // Scratch output shared by the rows that return text, and passed twice in the basename rows. Its
  // contents are not checked, and the rows must run one at a time because they all write to it.
  static char text[VANTREL_TEXT];
  // Where an output pointer is passed it starts as null in the rows that free it through a helper
  // or a count, so that a call which fails without touching it leaves something that can still be
  // freed.
  static const std::vector<Row> rows = {
      // engine
      {"getstatus", "vantrel_getstatus", nullptr, [](const char* u) { vantrel_status s; return vantrel_getstatus(u, &s); }},
      {"play", "vantrel_method_no_arg", nullptr, vantrel_play},
      {"play_vari", "vantrel_play_vari", nullptr, [](const char* u) { return vantrel_play_vari(u, 2.0); }},
      {"pause", "vantrel_method_no_arg", nullptr, vantrel_pause},
      {"stop", "vantrel_method_no_arg", nullptr, vantrel_stop},
      {"cue_play", "vantrel_method_no_arg", nullptr, vantrel_cue_play},
      {"cue_play_with_data", "vantrel_cue_play_with_data", nullptr, [](const char* u) { return vantrel_cue_play_with_data(u, 1); }},
      {"record", "vantrel_method_no_arg", nullptr, vantrel_record},
      {"cue_record", "vantrel_cue_record", nullptr, [](const char* u) { return vantrel_cue_record(u, "n", nullptr); }},
      {"cue_record_with_data", "vantrel_cue_record_with_data", nullptr, [](const char* u) { return vantrel_cue_record_with_data(u, "n", 1, 2, "c"); }},
      {"record_next", "vantrel_record_next", nullptr, [](const char* u) { return vantrel_record_next(u, "n", "c"); }},
      {"record_pause", "vantrel_record_pause", nullptr, [](const char* u) { return vantrel_record_pause(u, 1); }},
      {"playlist_clear", "vantrel_method_no_arg", nullptr, vantrel_playlist_clear},
      {"playlist_append", "vantrel_playlist_append", nullptr, [](const char* u) { return vantrel_playlist_append(u, "n", 0, 1, "", "", ""); }},
      {"playlist_insert", "vantrel_playlist_insert", nullptr, [](const char* u) { return vantrel_playlist_insert(u, 0, "n", 0, 1, "", "", ""); }},
      {"playlist_insert2", "vantrel_playlist_insert2", nullptr, [](const char* u) { vantrel_io_clip_t c{}; return vantrel_playlist_insert2(u, 0, &c); }},
      {"playlist_append2", "vantrel_playlist_append2", nullptr, [](const char* u) { vantrel_io_clip_t c{}; return vantrel_playlist_append2(u, &c); }},
      {"playlist_insert_template", "vantrel_playlist_insert_template", nullptr, [](const char* u) { return vantrel_playlist_insert_template(u, 0, "t", 0, 1, 0, nullptr, -1, names, values, nullptr); }},
      {"playlist_remove", "vantrel_playlist_remove", nullptr, [](const char* u) { return vantrel_playlist_remove(u, 0); }},
      {"playlist_repeat_clip", "vantrel_playlist_repeat_clip", nullptr, [](const char* u) { return vantrel_playlist_repeat_clip(u, 0, 1); }},
      {"playlist_resize_clip", "vantrel_playlist_resize_clip", nullptr, [](const char* u) { return vantrel_playlist_resize_clip(u, 0, 1, 2); }},
      {"playlist_move", "vantrel_playlist_move", nullptr, [](const char* u) { return vantrel_playlist_move(u, 0, 1); }},
      {"playlist_loop", "vantrel_playlist_loop", nullptr, [](const char* u) { return vantrel_playlist_loop(u, 1); }},
      {"playlist_seek_to", "vantrel_playlist_seek_to", nullptr, [](const char* u) { return vantrel_playlist_seek_to(u, 0, 1); }},
      {"playlist_seek", "vantrel_playlist_seek", nullptr, [](const char* u) { return vantrel_playlist_seek(u, 1); }},
      {"playlist_step", "vantrel_playlist_step", nullptr, [](const char* u) { return vantrel_playlist_step(u, 1); }},
      {"playlist_items", "vantrel_playlist_items", nullptr, [](const char* u) { int g, p, i; vantrel_playlist_item* a = nullptr; int r = vantrel_playlist_items(u, &g, &p, &i, &a); free(a); return r; }},
      {"io_basename_item", "vantrel_basename_item", "vantrel_lib_basename_item", [](const char* u) { int shm; return vantrel_io_basename_item(u, "a", text, text, &shm); }},
      {"io_settings_get", "vantrel_io_settings_get", nullptr, [](const char* u) { vantrel_io_settings s{}; return vantrel_io_settings_get(u, &s); }},
      {"io_settings_get_modes", "vantrel_io_settings_get_modes", nullptr, [](const char* u) { vantrel_io_mode** m = nullptr; int r = vantrel_io_settings_get_modes(u, &m); if (m) vantrel_io_settings_modes_free(&m); return r; }},
      {"io_settings_save", "vantrel_io_settings_save", nullptr, vantrel_io_settings_save},
      {"io_settings_set_mode", "vantrel_io_settings_set_mode", nullptr, [](const char* u) { return vantrel_io_settings_set_mode(u, 1, 1); }},
      {"io_settings_set_mode2", "vantrel_io_settings_set_mode2", nullptr, [](const char* u) { return vantrel_io_settings_set_mode2(u, "a", "b"); }},
      {"io_settings_set_value", "vantrel_io_settings_set_value", nullptr, [](const char* u) { return vantrel_io_settings_set_value(u, "a", "b"); }},
      // library
      {"lib_register_item", "vantrel_lib_register_item", nullptr, [](const char* u) { return vantrel_lib_register_item(u, "a"); }},
      {"lib_delete_item", "vantrel_lib_delete_item", nullptr, [](const char* u) { return vantrel_lib_delete_item(u, "a"); }},
      {"lib_delete_dir", "vantrel_lib_delete_dir", nullptr, [](const char* u) { return vantrel_lib_delete_dir(u, "a"); }},
      {"lib_create_dir", "vantrel_lib_create_dir", nullptr, [](const char* u) { return vantrel_lib_create_dir(u, "a"); }},
      {"lib_rename_item", "vantrel_lib_rename_item", nullptr, [](const char* u) { return vantrel_lib_rename_item(u, "a", "b"); }},
      {"lib_basename_item", "vantrel_basename_item", "vantrel_lib_basename_item", [](const char* u) { int shm; return vantrel_lib_basename_item(u, "a", "mxf", text, text, &shm); }},
      {"lib_basename_overlay", "vantrel_lib_basename_overlay", nullptr, [](const char* u) { return vantrel_lib_basename_overlay(u, "a", text); }},
      {"lib_meta_item", "vantrel_lib_meta_item", nullptr, [](const char* u) { vantrel_meta_item* m = nullptr; int r = vantrel_lib_meta_item(u, "a", &m); free(m); return r; }},
      {"lib_list_items", "vantrel_lib_list_items2", nullptr, [](const char* u) { vantrel_meta_item** a = nullptr; int r = vantrel_lib_list_items(u, "d", &a); free_counted(a, r); return r; }},
      {"lib_list_dirs", "vantrel_lib_list_dirs", nullptr, [](const char* u) { vantrel_lib_dir** a = nullptr; int r = vantrel_lib_list_dirs(u, "d", &a); free_counted(a, r); return r; }},
      {"lib_search_item", "vantrel_lib_search_item", nullptr, [](const char* u) { return vantrel_lib_search_item(u, 0, "", "k", text); }},
      {"lib_search_item_dur_range", "vantrel_lib_search_item_dur_range", nullptr, [](const char* u) { return vantrel_lib_search_item_dur_range(u, 0, "", 1, 2, text); }},
      {"lib_state", "vantrel_lib_state", nullptr, [](const char* u) { lib_usage* x = nullptr; int r = vantrel_lib_state(u, 1, &x); free(x); return r; }},
      {"lib_disk_usage", "vantrel_lib_disk_usage", nullptr, [](const char* u) { lib_usage* x = nullptr; int r = vantrel_lib_disk_usage(u, &x); free(x); return r; }},
      {"lib_thumb_item", "vantrel_lib_thumb_item", nullptr, [](const char* u) { unsigned char* b; size_t n; int r = vantrel_lib_thumb_item(u, "a", "m", 1, 1, &b, &n); free(b); return r; }},
      {"lib_thumb_overlay", "vantrel_lib_thumb_overlay", nullptr, [](const char* u) { unsigned char* b; size_t n; int r = vantrel_lib_thumb_overlay(u, "a", &b, &n); free(b); return r; }},
      {"lib_list_overlays", "vantrel_lib_list_overlays", nullptr, [](const char* u) { vantrel_overlay_entry** t = nullptr; int r = vantrel_lib_list_overlays(u, &t); vantrel_lib_overlays_free(&t); return r; }},
      {"lib_list_subclips", "vantrel_lib_list_subclips", nullptr, [](const char* u) { vantrel_subclip** s = nullptr; int r = vantrel_lib_list_subclips(u, "a", 0, &s); vantrel_strv_free(&s); return r; }},
      {"lib_register_subclip", "vantrel_lib_register_subclip", nullptr, [](const char* u) { return vantrel_lib_register_subclip(u, "a", 1, 2, "t"); }},
      {"lib_delete_subclip", "vantrel_lib_delete_subclip", nullptr, [](const char* u) { return vantrel_lib_delete_subclip(u, "a", 1); }},
      {"lib_register_cue", "vantrel_lib_register_cue", nullptr, [](const char* u) { return vantrel_lib_register_cue(u, "a", 0, nullptr, nullptr); }},
      {"lib_list_templates", "vantrel_lib_list_templates", nullptr, [](const char* u) { char** v = nullptr; int r = vantrel_lib_list_templates(u, &v); vantrel_strv_free(&v); return r; }},
      {"lib_list_template_vars", "vantrel_lib_list_template_vars", nullptr, [](const char* u) { char** v = nullptr; int r = vantrel_lib_list_template_vars(u, "t", &v); vantrel_strv_free(&v); return r; }},
      {"lib_tmpl_get", "vantrel_lib_tmpl_get", nullptr, [](const char* u) { char** v = nullptr; int r = vantrel_lib_tmpl_get(u, "t", &v); vantrel_strv_free(&v); return r; }},
      {"lib_tmpl_set", "vantrel_lib_tmpl_set", nullptr, [](const char* u) { return vantrel_lib_tmpl_set(u, "t", chunks); }},
      {"lib_tmpl_add", "vantrel_lib_tmpl_add", nullptr, [](const char* u) { return vantrel_lib_tmpl_add(u, "t"); }},
      {"lib_tmpl_del", "vantrel_lib_tmpl_del", nullptr, [](const char* u) { return vantrel_lib_tmpl_del(u, "t"); }},
      {"lib_tmpl_rename", "vantrel_lib_tmpl_rename", nullptr, [](const char* u) { return vantrel_lib_tmpl_rename(u, "a", "b"); }},
      {"lib_tmpl_replace", "vantrel_lib_tmpl_replace", nullptr, [](const char* u) { return vantrel_lib_tmpl_replace(u, "a", "b"); }},
      {"lib_tmpl_clone", "vantrel_lib_tmpl_clone", nullptr, [](const char* u) { return vantrel_lib_tmpl_clone(u, "a", "b"); }},
      {"lib_tmpl_fonts", "vantrel_lib_tmpl_fonts", nullptr, [](const char* u) { char** v = nullptr; int r = vantrel_lib_tmpl_fonts(u, &v); vantrel_strv_free(&v); return r; }},
      {"lib_tmpl_fonts2", "vantrel_lib_tmpl_fonts2", nullptr, [](const char* u) { char** v = nullptr; int r = vantrel_lib_tmpl_fonts2(u, &v); vantrel_strv_free(&v); return r; }},
      {"lib_build_template", "vantrel_lib_build_template", nullptr, [](const char* u) { return vantrel_lib_build_template(u, text, "c", 0, 1, 0, nullptr, 0, nullptr, nullptr, nullptr); }},
      // scheduler, transfer, transcoder
      {"sched_item_add", "vantrel_sched_item_add", nullptr, [](const char* u) { vantrel_sched_item it{}; return vantrel_sched_item_add(u, &it); }},
      {"sched_item_del", "vantrel_sched_item_del", nullptr, [](const char* u) { return vantrel_sched_item_del(u, 1); }},
      {"sched_item_enable", "vantrel_sched_item_enable", nullptr, [](const char* u) { return vantrel_sched_item_enable(u, 1, 1); }},
      {"sched_item_get", "vantrel_sched_item_get", nullptr, [](const char* u) { vantrel_sched_item* p = nullptr; int r = vantrel_sched_item_get(u, 1, &p); free(p); return r; }},
      {"sched_item_list", "vantrel_sched_item_list", nullptr, [](const char* u) { vantrel_sched_item** a = nullptr; int r = vantrel_sched_item_list(u, &a); free_counted(a, r); return r; }},
      {"sched_log_list", "vantrel_sched_log_list", nullptr, [](const char* u) { vantrel_sched_log** a = nullptr; int r = vantrel_sched_log_list(u, &a); free_counted(a, r); return r; }},
      {"sched_expand_curr", "vantrel_sched_expand_curr", nullptr, [](const char* u) { return vantrel_sched_expand_curr(u, 1); }},
      {"sched_get_state", "vantrel_sched_get_state", nullptr, [](const char* u) { vantrel_sched_state s; return vantrel_sched_get_state(u, &s); }},
      {"filetransfer_request_add", "vantrel_filetransfer_request_add", nullptr, [](const char* u) { vantrel_transfer_request q{}; return vantrel_filetransfer_request_add(u, &q); }},
      {"filetransfer_request_del", "vantrel_filetransfer_request_del", nullptr, [](const char* u) { return vantrel_filetransfer_request_del(u, 1); }},
      {"filetransfer_request_cancel", "vantrel_filetransfer_request_cancel", nullptr, [](const char* u) { return vantrel_filetransfer_request_cancel(u, 1); }},
      {"filetransfer_request_restart", "vantrel_filetransfer_request_restart", nullptr, [](const char* u) { return vantrel_filetransfer_request_restart(u, 1); }},
      {"filetransfer_request_get", "vantrel_filetransfer_request_get", nullptr, [](const char* u) { vantrel_transfer_request q{}; return vantrel_filetransfer_request_get(u, 1, &q); }},
      {"filetransfer_requests_list", "vantrel_filetransfer_requests_list", nullptr, [](const char* u) { auto a = std::make_unique<vantrel_transfer_request[]>(2); return vantrel_filetransfer_requests_list(u, 0, 0, 2, a.get()); }},
      {"filetransfer_targets_list", "vantrel_filetransfer_targets_list", nullptr, [](const char* u) { auto a = std::make_unique<vantrel_transfer_target[]>(2); return vantrel_filetransfer_targets_list(u, 0, 2, a.get()); }},
      {"filetransfer_probe", "vantrel_filetransfer_probe", nullptr, [](const char* u) { return vantrel_filetransfer_probe(u, "t", "o"); }},
      {"filetransfer_list", "vantrel_filetransfer_list", nullptr, [](const char* u) { char** v = nullptr; int r = vantrel_filetransfer_list(u, "t", "/", &v); vantrel_strv_free(&v); return r; }},
      {"filetranscoder_request_add", "vantrel_filetranscoder_request_add", nullptr, [](const char* u) { vantrel_transcode_request q{}; return vantrel_filetranscoder_request_add(u, &q); }},
      {"filetranscoder_request_del", "vantrel_filetranscoder_request_del", nullptr, [](const char* u) { return vantrel_filetranscoder_request_del(u, 1); }},
      {"filetranscoder_request_cancel", "vantrel_filetranscoder_request_cancel", nullptr, [](const char* u) { return vantrel_filetranscoder_request_cancel(u, 1); }},
      {"filetranscoder_request_restart", "vantrel_filetranscoder_request_restart", nullptr, [](const char* u) { return vantrel_filetranscoder_request_restart(u, 1); }},
      {"filetranscoder_requests_list", "vantrel_filetranscoder_requests_list", nullptr, [](const char* u) { auto a = std::make_unique<vantrel_transcode_request[]>(2); return vantrel_filetranscoder_requests_list(u, 0, 0, 2, a.get()); }},
  };
  return rows;
}

// A port where nothing listens: bound, never listening, so no one else
// takes it while the test runs.
struct DeadPort {
  int fd;
  std::string url;
  // Binds with port 0, left by the zeroed address, so the kernel picks a free port, and then reads
  // the chosen number back to build the URL. Since listen is not called, a connection to that port
  // is refused at once instead of timing out, which keeps a run over the whole table short.
  DeadPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Overwrites the address with the one actually bound. The port is in network byte order, hence
    // the ntohs when the URL is made.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/RPC2";
  }
  // Closing the socket gives the port back to the system, so the object has to live until the last
  // call to its URL has returned.
  ~DeadPort() { close(fd); }
};

// Crosses the scenarios with the table. In the first two the call itself fails, by a refused
// connection or a server fault; in the last two a well-formed reply arrives but has no integer
// "result", first because the member is absent and then because it is the string "0". A string
// must not be converted to a number, or that last case would return 0 as a success.
TEST(TransportFailuresTest, EveryCallGivesMinus14WithItsDiagnostic) {
  RpcStub& stub = fresh_stub();
  DeadPort dead;
  struct Scenario {
    const char* what;
    // Prepares the stub for this scenario; it is empty for the dead port, where the stub is not
    // contacted.
    std::function<void()> set;
    std::string url;
    // An empty string is found at position 0 of any text, so scenarios without a fixed message
    // pass that check and rely on the prefix check alone.
    const char* text;  // part of the diagnostic
    // True when the reply arrives but cannot be decoded, which selects decode_diag for the rows
    // that have one.
    bool decode;
  } scenarios[] = {
      {"nothing listening", [] {}, dead.url, "", false},
      {"fault", [&] { stub.fault_all(-501, "stub says no"); }, stub.url(), "stub says no (-501)", false},
      {"no result", [&] { stub.reply_all(stub_value("{s:i}", "other", 1)); }, stub.url(), "", true},
      {"string result", [&] { stub.reply_all(stub_value("{s:s}", "result", "0")); }, stub.url(), "", true},
  };
  for (auto& sc : scenarios) {
    // Comes before set, so that a reply or fault from the previous scenario cannot answer this
    // one.
    stub.reset();
    sc.set();
    for (const Row& row : all_calls()) {
      int r = 0;
      // The URL pointer comes from the scenario's own string, which outlives the call. Capturing
      // stderr per call ties each diagnostic to the row that printed it.
      std::string err = stderr_of([&] { r = row.call(sc.url.c_str()); });
      EXPECT_EQ(r, -14) << sc.what << ": " << row.name;
      // The condition groups as (decode && decode_diag). For lib_basename_item the fault scenario
      // therefore expects vantrel_basename_item, while "no result" expects
      // vantrel_lib_basename_item; a row with a null decode_diag expects call_diag in both.
      const char* diag = sc.decode && row.decode_diag ? row.decode_diag : row.call_diag;
      // rfind with position 0 can match only at the start, so this is a prefix test. Any other
      // output printed before the diagnostic makes it fail.
      EXPECT_EQ(err.rfind(diag, 0), 0u) << sc.what << ": " << row.name << ": " << err;
      EXPECT_NE(err.find(sc.text), std::string::npos) << sc.what << ": " << row.name << ": " << err;
    }
  }
}

// Lists whose second item cannot be decoded.
TEST(TransportFailuresTest, UndecodableListItemGivesNothing) {
  RpcStub& stub = fresh_stub();
  // A bare integer, used as the second item throughout. It is wrong for each of these lists, whose
  // items are structs, arrays, strings or bytes, so one value serves them all.
  XrValue bad = stub_value("i", 5);
  auto with = [&](const char* method, XrValue reply) { stub.reply(method, std::move(reply)); };
  // Each s:() pair takes only its key from the arguments and makes an empty array, so "list" and
  // "osds" are present but empty.
  XrValue mode = stub_value("{s:i,s:s,s:s,s:(),s:()}", "idx", 0, "name", "m", "desc", "d", "list", "osds");
  with("VantrelIO.SettingsGetModes", list_of(2, {mode, bad}));
  // The good item carries a full set of members; if one that the decoder needs were absent, the
  // call would fail on the first item and the partial-list path would go untested.
  XrValue clip = stub_value("{s:s,s:i,s:i,s:s,s:i,s:i,s:i,s:i,s:i}", "name", "a", "in", 0, "dur", 1, "cookie", "",
                            "length", 1, "pos", 0, "start", 0, "idx", 0, "repeat", 0);
  XrValue items = list_of(2, {clip, bad});
  {
    XrEnv env;
    // These three sit beside the list in the reply and are also outputs of vantrel_playlist_items.
    // They are filled in so that the bad item is what makes the call fail.
    xr_struct_set_int(env.get(), items.get(), "gen", 1);
    xr_struct_set_int(env.get(), items.get(), "pos", 1);
    xr_struct_set_int(env.get(), items.get(), "idx", 1);
  }
  with("VantrelIO.PlaylistItems", items);
  with("VantrelLib.LibListItems", list_of(2, {stub_value("{s:s}", "name", "a"), bad}));
  with("VantrelLib.LibListDirs", list_of(2, {stub_value("{s:s}", "name", "a"), bad}));
  // Here the list travels under the name "amend_list", given as the last argument, and its good
  // item is an array holding one string instead of a struct.
  XrValue state = list_of(2, {stub_value("(s)", "+a"), bad}, "amend_list");
  {
    XrEnv env;
    // The i8 setters write 64-bit integers and the int setter a 32-bit one. The types have to
    // match what the decoder reads, or the call would fail before it reached the list.
    xr_struct_set_i8(env.get(), state.get(), "amend_idx", 1);
    xr_struct_set_int(env.get(), state.get(), "total_items", 1);
    xr_struct_set_i8(env.get(), state.get(), "free_space", 1);
    xr_struct_set_i8(env.get(), state.get(), "total_space", 1);
  }
  with("VantrelLib.LibState", state);
  with("VantrelLib.LibListOverlays", list_of(2, {stub_value("{s:s,s:()}", "path", "g", "list"), bad}));
  with("VantrelLib.LibListSubclips", list_of(2, {stub_value("{s:i,s:i,s:s}", "mark_in", 0, "duration", 1, "title", "t"), bad}));
  // The 6 code makes a base64 value from a pointer and a length. The length goes through variable
  // arguments, so it must be passed as a size_t; a plain int could be read with the wrong width.
  with("VantrelLib.LibTemplateGet", list_of(2, {stub_value("(6)", "x", size_t(1)), bad}));
  with("VantrelLib.LibTemplateFonts", list_of(2, {stub_value("{s:s,s:s}", "family", "f", "style", "s"), bad}));
  with("VantrelSched.SchedListItems", list_of(2, {sched_item(1, 1), bad}));
  with("VantrelSched.SchedListLogs", list_of(2, {sched_log(1), bad}));
  with("VantrelFileTransfer.ListRemote", list_of(2, {stub_value("s", "a"), bad}));

  // One entry for each reply installed above, so a new list function needs both a reply and a
  // case. The pointers start as null and are only compared with null afterwards: if the
  // expectation holds, there is nothing to free.
  struct Case {
    const char* name;
    std::function<int(const char*, bool*)> call;  // sets *empty when nothing was handed out
  } cases[] = {
      {"settings_get_modes", [](const char* u, bool* e) { vantrel_io_mode** m = nullptr; int r = vantrel_io_settings_get_modes(u, &m); *e = !m; return r; }},
      {"playlist_items", [](const char* u, bool* e) { int g, p, i; vantrel_playlist_item* a = nullptr; int r = vantrel_playlist_items(u, &g, &p, &i, &a); *e = !a; return r; }},
      {"lib_list_items", [](const char* u, bool* e) { vantrel_meta_item** a = nullptr; int r = vantrel_lib_list_items(u, "", &a); *e = !a; return r; }},
      {"lib_list_dirs", [](const char* u, bool* e) { vantrel_lib_dir** a = nullptr; int r = vantrel_lib_list_dirs(u, "", &a); *e = !a; return r; }},
      {"lib_state", [](const char* u, bool* e) { lib_usage* x = nullptr; int r = vantrel_lib_state(u, 1, &x); *e = !x; return r; }},
      {"lib_list_overlays", [](const char* u, bool* e) { vantrel_overlay_entry** t = nullptr; int r = vantrel_lib_list_overlays(u, &t); *e = !t; return r; }},
      {"lib_list_subclips", [](const char* u, bool* e) { vantrel_subclip** s = nullptr; int r = vantrel_lib_list_subclips(u, "a", 0, &s); *e = !s; return r; }},
      {"lib_tmpl_get", [](const char* u, bool* e) { char** v = nullptr; int r = vantrel_lib_tmpl_get(u, "t", &v); *e = !v; return r; }},
      {"lib_tmpl_fonts", [](const char* u, bool* e) { char** v = nullptr; int r = vantrel_lib_tmpl_fonts(u, &v); *e = !v; return r; }},
      {"sched_item_list", [](const char* u, bool* e) { vantrel_sched_item** a = nullptr; int r = vantrel_sched_item_list(u, &a); *e = !a; return r; }},
      {"sched_log_list", [](const char* u, bool* e) { vantrel_sched_log** a = nullptr; int r = vantrel_sched_log_list(u, &a); *e = !a; return r; }},
      {"filetransfer_list", [](const char* u, bool* e) { char** v = nullptr; int r = vantrel_filetransfer_list(u, "t", "/", &v); *e = !v; return r; }},
  };
  for (const auto& c : cases) {
    // Starts as false so that the check below passes only if the case ran and found its pointer
    // null.
    bool empty = false;
    int r = 0;
    std::string err = stderr_of([&] { r = c.call(stub.url().c_str(), &empty); });
    EXPECT_EQ(r, -14) << c.name << ": " << err;
    EXPECT_TRUE(empty) << c.name;
    // Only the presence of a diagnostic is required here; its leading name is checked by the table
    // test.
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

// Gives the highest resident size the process has reached so far, which Linux reports in
// kilobytes. The figure never falls, so the difference between two readings is the growth beyond
// the earlier peak and not the memory in use at that moment.
long max_rss_kb() {
  struct rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A peer whose reply never ends: the transport stops reading at the XML
// size limit (8 MiB) and fails the call with the limit's fault, instead of
// buffering what the peer sends (128 MiB, then a write failure, before).
TEST(TransportFailuresTest, EndlessReplyFailsAtTheSizeLimit) {
  EndlessHttpPeer peer;
  ASSERT_TRUE(peer.running());
  // Taken after the peer is up and before the first call, so that the peer's own start is not
  // counted as growth.
  long rss_before = max_rss_kb();
  XrEnv env;
  // Goes below the call functions to reach the fault itself: they reduce a failure to -14 and a
  // printed line, while env keeps the code and the text.
  xmlrpc_value* reply = vantrel_client_call(env.get(), peer.url().c_str(), "VantrelIO.Play", "()");
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(env.code(), XMLRPC_LIMIT_EXCEEDED_ERROR) << env.text();
  // 8388608 is 8 x 1024 x 1024. Matching the text as well as the code shows that this size limit
  // was the one hit.
  EXPECT_NE(std::string(env.text()).find("Our limit is 8388608 characters"), std::string::npos) << env.text();
  // The peer sees its reply cut; what it sent is the limit, a progress
  // step and the socket buffers, far from what it would go on sending.
  ASSERT_TRUE(fresh_stub().wait_for([&] { return peer.cut() == 1; }, 30000));
  // 40 << 20 is 41943040 bytes, or 40 MiB: five times the limit, which leaves room for data
  // already in flight when reading stops.
  EXPECT_LT(peer.sent(), 40LL << 20);
  // The readings are in kilobytes, so 64 << 10 is 65536 kB, or 64 MiB. A transport that kept
  // buffering would pass this bound.
  EXPECT_LT(max_rss_kb() - rss_before, 64L << 10);
  // A call function fails as for any other transport failure, and the
  // client (the same one in the single-client build) serves the next call.
  std::string err = stderr_of([&] { EXPECT_EQ(vantrel_play(peer.url().c_str()), -14); });
  // -509 is the numeric value of XMLRPC_LIMIT_EXCEEDED_ERROR, so the printed line reports the same
  // fault that env held above.
  EXPECT_NE(err.find("(-509)"), std::string::npos) << err;
  RpcStub& stub = fresh_stub();
  // A 0 here shows that the aborted read left no half-read connection or stale error behind for
  // the next call.
  EXPECT_EQ(vantrel_play(stub.url().c_str()), 0);
  // Exactly one call arrived, so the success was neither a retry nor an answer from somewhere
  // else.
  EXPECT_EQ(stub.count_of("VantrelIO.Play"), 1u);
}

}  // namespace
