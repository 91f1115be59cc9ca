// Library calls against the in-process stub: wire shapes, listing order and
// paths, the item decoder, totals, search, overlays, templates and cues.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rpc_stub.h"
#include "test_transport_stderr.h"
#include "test_wire_rows.h"
#include "vantrel_lib.h"

namespace {

// A library item as the service sends it; members in omit are left out,
// texts can be replaced.
XrValue meta(const std::string& name, const std::set<std::string>& omit = {},
             const std::map<std::string, std::string>& texts = {}) {
  // The st_ members go as 64-bit integers, subclips as a plain integer and the rest as text,
  // numbers included, so the decoder has to convert texts such as "1920" itself.
  XrEnv env;
  XrValue st(xmlrpc_struct_new(env.get()));
  // The three durations differ, 10.5, 10.4 and 10.6, so a test can tell from the decoded number
  // which member it came from.
  std::map<std::string, std::string> t = {
      {"format_name", "mxf"},       {"duration", "10.5"},       {"duration_v", "10.4"},
      {"duration_a", "10.6"},       {"nb_frames", "260"},       {"nb_streams", "3"},
      {"width", "1920"},            {"height", "1080"},         {"display_aspect_ratio", "16:9"},
      {"sample_aspect_ratio", "1:1"}, {"r_frame_rate", "25/1"}, {"sample_fmt", "s16"},
      {"sample_rate", "48000"},     {"channels", "2"},          {"timecode", "10:00:00:00"}};
  for (const auto& [k, v] : texts) t[k] = v;
  if (!omit.count("name")) xr_struct_set_string(env.get(), st.get(), "name", name);
  for (const char* k : {"st_ino", "st_size", "st_mtime", "st_ctime", "st_atime"})
    if (!omit.count(k)) xr_struct_set_i8(env.get(), st.get(), k, 1000);
  for (const auto& [k, v] : t)
    if (!omit.count(k)) xr_struct_set_string(env.get(), st.get(), k.c_str(), v);
  if (!omit.count("subclips")) xr_struct_set_int(env.get(), st.get(), "subclips", 2);
  return st;
}

XrValue list_reply(int result, const std::vector<XrValue>& items, const char* member = "list") {
  XrEnv env;
  XrValue arr(xmlrpc_array_new(env.get()));
  for (const auto& i : items) xmlrpc_array_append_item(env.get(), arr.get(), i.get());
  XrValue r = stub_value("{s:i}", "result", result);
  xmlrpc_struct_set_value(env.get(), r.get(), member, arr.get());
  return r;
}

std::vector<std::string> names_of(vantrel_meta_item** a, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(a[i]->name);
  return v;
}

// Releases a listing whose length is known from the call's return value: first the items, then the
// array. With a negative n the loop does not run, and freeing a null array does nothing. Entries
// have to be single blocks, as memory they point to is not followed.
template <class T>
void free_counted(T** a, int n) {
  for (int i = 0; i < n; ++i) free(a[i]);
  free(a);
}

// Makes each call against the stub and compares the method name and the shape of the parameters
// with its row. In a shape, square brackets are an array, braces a struct with its keys and 6 is
// base64 data: "(sii)" is one text followed by two integers.
TEST(LibCallsTest, WireShapes) {
  RpcStub& stub = fresh_stub();
  // These arrays end in a null pointer because the calls below get no count, or a count of -1, and
  // find the length from that end. With -1, a1 and a2 become [ss], and k with v becomes {k:s}.
  const char* assets[] = {"a1", "a2", nullptr};
  const char* names[] = {"k", nullptr};
  const char* values[] = {"v", nullptr};
  const char* chunks[] = {"<xml>", "tail", nullptr};
  char out[VANTREL_TEXT];
  // The two basename_item rows share a method: an empty extension is left out of the parameters,
  // giving (s), while "mxf" goes as a second text, giving (ss). list_items and list_items2 also
  // share one and differ by two integers.
  const WireRow rows[] = {
      {"register_item", [](const char* u) { vantrel_lib_register_item(u, "a"); }, "VantrelLib.LibRegisterItem", "(s)"},
      {"delete_item", [](const char* u) { vantrel_lib_delete_item(u, "a"); }, "VantrelLib.LibDeleteItem", "(s)"},
      {"delete_dir", [](const char* u) { vantrel_lib_delete_dir(u, "d"); }, "VantrelLib.LibDeleteDir", "(s)"},
      {"create_dir", [](const char* u) { vantrel_lib_create_dir(u, "d"); }, "VantrelLib.LibCreateDir", "(s)"},
      {"rename_item", [](const char* u) { vantrel_lib_rename_item(u, "a", "b"); }, "VantrelLib.LibRenameItem", "(ss)"},
      {"basename_item ext empty", [](const char* u) { vantrel_lib_basename_item(u, "a", "", nullptr, nullptr, nullptr); }, "VantrelLib.LibBasenameItem", "(s)"},
      {"basename_item ext", [](const char* u) { vantrel_lib_basename_item(u, "a", "mxf", nullptr, nullptr, nullptr); }, "VantrelLib.LibBasenameItem", "(ss)"},
      {"basename_overlay", [&](const char* u) { vantrel_lib_basename_overlay(u, "o", out); }, "VantrelLib.LibBasenameOverlay", "(s)"},
      {"meta_item", [](const char* u) { vantrel_meta_item* m = nullptr; vantrel_lib_meta_item(u, "a", &m); free(m); }, "VantrelLib.LibMetaItem", "(s)"},
      {"list_items", [](const char* u) { vantrel_meta_item** a = nullptr; free_counted(a, vantrel_lib_list_items(u, "d", &a)); }, "VantrelLib.LibListItems", "(s)"},
      {"list_items2", [](const char* u) { vantrel_meta_item** a = nullptr; free_counted(a, vantrel_lib_list_items2(u, "d", 0, 10, &a)); }, "VantrelLib.LibListItems", "(sii)"},
      {"list_dirs", [](const char* u) { vantrel_lib_dir** a = nullptr; free_counted(a, vantrel_lib_list_dirs(u, "d", &a)); }, "VantrelLib.LibListDirs", "(s)"},
      {"search_item", [&](const char* u) { vantrel_lib_search_item(u, 0, nullptr, "k", out); }, "VantrelLib.LibSearchItem", "(iss)"},
      {"search_item_dur_range", [&](const char* u) { vantrel_lib_search_item_dur_range(u, 0, nullptr, 1.0, 2.0, out); }, "VantrelLib.LibSearchItemDurRange", "(isdd)"},
      {"state", [](const char* u) { lib_usage* x = nullptr; vantrel_lib_state(u, 10, &x); free(x); }, "VantrelLib.LibState", "(i)"},
      {"disk_usage", [](const char* u) { lib_usage* x = nullptr; vantrel_lib_disk_usage(u, &x); free(x); }, "VantrelLib.LibDiskUsage", "()"},
      {"thumb_item", [](const char* u) { unsigned char* b = nullptr; size_t n; vantrel_lib_thumb_item(u, "a", "m", 64, 36, &b, &n); free(b); }, "VantrelLib.LibThumbItem", "(ssii)"},
      {"thumb_overlay", [](const char* u) { unsigned char* b = nullptr; size_t n; vantrel_lib_thumb_overlay(u, "o", &b, &n); free(b); }, "VantrelLib.LibThumbOverlay", "(s)"},
      {"list_overlays", [](const char* u) { vantrel_overlay_entry** t = nullptr; vantrel_lib_list_overlays(u, &t); vantrel_lib_overlays_free(&t); }, "VantrelLib.LibListOverlays", "()"},
      {"list_subclips", [](const char* u) { vantrel_subclip** s = nullptr; vantrel_lib_list_subclips(u, "a", 5, &s); vantrel_strv_free(&s); }, "VantrelLib.LibListSubclips", "(s)"},
      {"register_subclip", [](const char* u) { vantrel_lib_register_subclip(u, "a", 1, 2, "t"); }, "VantrelLib.LibRegisterSubclip", "(siis)"},
      {"delete_subclip", [](const char* u) { vantrel_lib_delete_subclip(u, "a", 1); }, "VantrelLib.LibDeleteSubclip", "(si)"},
      {"register_cue", [](const char* u) { vantrel_lib_register_cue(u, "a", 1, nullptr, nullptr); }, "VantrelLib.LibRegisterCue", "(si)"},
      {"list_templates", [](const char* u) { char** v = nullptr; vantrel_lib_list_templates(u, &v); vantrel_strv_free(&v); }, "VantrelLib.LibListTemplates", "()"},
      {"list_template_vars", [](const char* u) { char** v = nullptr; vantrel_lib_list_template_vars(u, "t", &v); vantrel_strv_free(&v); }, "VantrelLib.LibListTemplateVars", "(s)"},
      {"tmpl_get", [](const char* u) { char** v = nullptr; vantrel_lib_tmpl_get(u, "t", &v); vantrel_strv_free(&v); }, "VantrelLib.LibTemplateGet", "(s)"},
      {"tmpl_set", [&](const char* u) { vantrel_lib_tmpl_set(u, "t", chunks); }, "VantrelLib.LibTemplateSet", "(s[[6][6]])"},
      {"tmpl_add", [](const char* u) { vantrel_lib_tmpl_add(u, "t"); }, "VantrelLib.LibTemplateAdd", "(s)"},
      {"tmpl_del", [](const char* u) { vantrel_lib_tmpl_del(u, "t"); }, "VantrelLib.LibTemplateDel", "(s)"},
      {"tmpl_rename", [](const char* u) { vantrel_lib_tmpl_rename(u, "a", "b"); }, "VantrelLib.LibTemplateRename", "(ss)"},
      {"tmpl_replace", [](const char* u) { vantrel_lib_tmpl_replace(u, "a", "b"); }, "VantrelLib.LibTemplateReplace", "(ss)"},
      {"tmpl_clone", [](const char* u) { vantrel_lib_tmpl_clone(u, "a", "b"); }, "VantrelLib.LibTemplateClone", "(ss)"},
      {"tmpl_fonts", [](const char* u) { char** v = nullptr; vantrel_lib_tmpl_fonts(u, &v); vantrel_strv_free(&v); }, "VantrelLib.LibTemplateFonts", "()"},
      {"tmpl_fonts2", [](const char* u) { char** v = nullptr; vantrel_lib_tmpl_fonts2(u, &v); vantrel_strv_free(&v); }, "VantrelLib.LibTemplateFonts2", "()"},
      {"build_template", [&](const char* u) { vantrel_lib_build_template(u, out, "clip", 1, 2, -1, assets, -1, names, values, nullptr); }, "VantrelLib.LibTemplateBuild", "(ssii[ss]{k:s})"},
  };
  // A fatal failure in expect_wire_row only leaves that function, so the macro is needed to end
  // the test there. build_template has to stay the last row, because the check after the loop
  // takes the newest call for its parameters.
  for (const auto& row : rows) {
    RpcStub::Call c;
    ASSERT_NO_FATAL_FAILURE(expect_wire_row(stub, row, &c));
  }
  // A NULL dst goes as an empty text; template chunks go as their bytes.
  RpcStub::Call c = stub.calls().back();
  XrEnv env;
  XrStr clip, dst;
  xmlrpc_decompose_value(env.get(), c.params.get(), "(ss*)", clip.out(), dst.out());
  EXPECT_EQ(clip.str(), "clip");
  EXPECT_EQ(dst.str(), "");
  for (const auto& call : stub.calls()) {
    if (call.method != "VantrelLib.LibTemplateSet") continue;
    const unsigned char* b = nullptr;
    size_t n = 0;
    XrStr t;
    // A chunk travels in an array of its own, hence the inner brackets; the star skips the second
    // chunk, "tail". The 6 yields a pointer and a length, and the buffer then belongs to the
    // caller, who frees it below.
    xmlrpc_decompose_value(env.get(), call.params.get(), "(s((6)*))", t.out(), &b, &n);
    ASSERT_FALSE(env.failed()) << env.text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), n), "<xml>");
    free(const_cast<unsigned char*>(b));
  }
}

// The client sorts the listing by name without regard to case and builds the paths from the
// directory asked for, since the items in the reply carry no path.
TEST(LibCallsTest, ListItemsPathsAndOrder) {
  RpcStub& stub = fresh_stub();
  stub.reply("VantrelLib.LibListItems", list_reply(3, [] {
               std::vector<XrValue> v;
               for (const char* n : {"beta", "Alpha", "gamma"}) v.push_back(meta(n));
               return v;
             }()));
  // A slash is added only where the directory is not empty and does not end in one: "media" and
  // "media/" both give "media/Alpha", and "" gives plain "Alpha".
  struct {
    const char* dir;
    const char* first_path;
  } cases[] = {{"media", "media/Alpha"}, {"media/", "media/Alpha"}, {"", "Alpha"}};
  for (const auto& c : cases) {
    vantrel_meta_item** a = nullptr;
    int n = vantrel_lib_list_items(stub.url().c_str(), c.dir, &a);
    ASSERT_EQ(n, 3) << c.dir;
    EXPECT_EQ(names_of(a, n), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_STREQ(a[0]->path, c.first_path);
    EXPECT_EQ(a[0]->width, 1920);
    free_counted(a, n);
  }
  // Equal names keep the order the selection gives them: not a stable sort.
  stub.reply("VantrelLib.LibListItems", list_reply(3, [] {
               std::vector<XrValue> v;
               for (const char* n : {"X.mxf", "x.mxf", "a.mxf"}) v.push_back(meta(n));
               return v;
             }()));
  vantrel_meta_item** a = nullptr;
  int n = vantrel_lib_list_items(stub.url().c_str(), "", &a);
  // Byte order would put X.mxf first, as capitals sort before small letters. Here a.mxf swaps
  // places with X.mxf at the front, which leaves x.mxf ahead of X.mxf; a stable sort would give
  // a.mxf, X.mxf, x.mxf.
  EXPECT_EQ(names_of(a, n), (std::vector<std::string>{"a.mxf", "x.mxf", "X.mxf"}));
  free_counted(a, n);
}

TEST(LibCallsTest, ListDirsOrderAndNegativeResult) {
  RpcStub& stub = fresh_stub();
  // Directories come in descending order, case ignored. In the second case c swaps with B, giving
  // c a b B; then b swaps with a, giving c b a B; last B swaps with a, giving c b B a. Byte order
  // would put B at the end, and a stable sort would put B before b.
  struct {
    std::vector<const char*> reply;
    std::vector<std::string> want;
  } cases[] = {{{"beta", "Alpha", "gamma"}, {"gamma", "beta", "Alpha"}}, {{"B", "a", "b", "c"}, {"c", "b", "B", "a"}}};
  for (const auto& c : cases) {
    std::vector<XrValue> items;
    for (const char* d : c.reply) items.push_back(stub_value("{s:s}", "name", d));
    stub.reply("VantrelLib.LibListDirs", list_reply(int(items.size()), items));
    vantrel_lib_dir** a = nullptr;
    int n = vantrel_lib_list_dirs(stub.url().c_str(), "top", &a);
    ASSERT_EQ(n, int(c.want.size()));
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(a[i]->name);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(std::string(a[0]->path), "top/" + c.want[0]);
    free_counted(a, n);
  }
  stub.reply("VantrelLib.LibListDirs", stub_value("{s:i}", "result", -2));
  vantrel_lib_dir** a = nullptr;
  int r = 0;
  // The message is compared whole. It ends without a newline here, and the words in brackets are
  // the system's text for error 2, the result with its sign turned.
  std::string err = stderr_of([&] { r = vantrel_lib_list_dirs(stub.url().c_str(), "nope", &a); });
  EXPECT_EQ(r, -2);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(err, "vantrel_lib_list_dirs: VantrelLib.LibListDirs return -2 (No such file or directory)");
}

TEST(LibCallsTest, MetaItemDecodesEachMemberOnItsOwn) {
  RpcStub& stub = fresh_stub();
  // The first case shows that duration_v, 10.4, is preferred. Without it, or with the text "0" in
  // it, the decoder falls back to duration, 10.5. A missing timecode becomes 00:00:00:00.
  struct Case {
    std::set<std::string> omit;
    std::map<std::string, std::string> texts;
    double dur;
    const char* timecode;
  } cases[] = {
      {{}, {}, 10.4, "10:00:00:00"},
      {{"duration_v"}, {}, 10.5, "10:00:00:00"},
      {{}, {{"duration_v", "0"}}, 10.5, "10:00:00:00"},
      {{"timecode"}, {}, 10.4, "00:00:00:00"},
  };
  for (const auto& c : cases) {
    stub.reply("VantrelLib.LibMetaItem", stub_value("{s:i,s:V}", "result", 0, "item", meta("clip", c.omit, c.texts).get()));
    vantrel_meta_item* m = nullptr;
    // An ASSERT inside a lambda only leaves the lambda, so m has to be checked again after it.
    std::string err = stderr_of([&] { ASSERT_EQ(vantrel_lib_meta_item(stub.url().c_str(), "news/clip", &m), 0); });
    ASSERT_NE(m, nullptr);
    EXPECT_DOUBLE_EQ(m->dur, c.dur);
    EXPECT_STREQ(m->timecode, c.timecode);
    EXPECT_STREQ(m->path, "news/clip");
    // The rate text "25/1" and the aspect text "16:9" are split at their separators into two
    // numbers. These values are the same in all four cases, so one missing member must not upset
    // the others.
    EXPECT_EQ(m->rate_num, 25);
    EXPECT_EQ(m->rate_den, 1);
    EXPECT_EQ(m->dar_den, 9);
    EXPECT_EQ(m->channels, 2);
    EXPECT_EQ(m->st_size, 1000);
    EXPECT_EQ(m->subclips, 2);
    // A missing member is written out and decoding goes on.
    EXPECT_EQ(err.empty(), c.omit.empty()) << err;
    // The case with duration_v set to "0" omits nothing and has to stay silent: a zero brings in
    // the fallback but does not count as missing.
    if (!c.omit.empty()) {
      EXPECT_NE(err.find("vantrel_lib_meta_item_decompose:"), std::string::npos) << err;
    }
    free(m);
  }
  stub.reply("VantrelLib.LibMetaItem", stub_value("{s:i}", "result", -2));
  vantrel_meta_item* m = nullptr;
  EXPECT_EQ(vantrel_lib_meta_item(stub.url().c_str(), "x", &m), -2);
  EXPECT_EQ(m, nullptr);
}

TEST(LibCallsTest, StateAndDiskUsage) {
  RpcStub& stub = fresh_stub();
  stub.reply("VantrelLib.LibState", stub_value("{s:i,s:I,s:i,s:I,s:I,s:()}", "result", 0, "amend_idx",
                                               xmlrpc_int64(42), "total_items", 7, "free_space", xmlrpc_int64(1) << 40,
                                               "total_space", xmlrpc_int64(1) << 41, "amend_list"));
  lib_usage* u = nullptr;
  ASSERT_EQ(vantrel_lib_state(stub.url().c_str(), 10, &u), 0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->total_items, 7);
  EXPECT_EQ(u->amend_idx, 42);
  EXPECT_EQ(u->free_space, int64_t(1) << 40);
  EXPECT_EQ(u->total_space, int64_t(1) << 41);
  EXPECT_EQ(u->amend_count, 0);
  free(u);

  // The result is the number of amend entries, 2 here, and the call returns it, so a caller cannot
  // take just 0 for success. Both entries are wrapped in arrays of their own.
  stub.reply("VantrelLib.LibState", stub_value("{s:i,s:I,s:i,s:I,s:I,s:((s)(s))}", "result", 2, "amend_idx",
                                               xmlrpc_int64(43), "total_items", 7, "free_space", xmlrpc_int64(1),
                                               "total_space", xmlrpc_int64(2), "amend_list", "+news/b", "-news/a"));
  ASSERT_EQ(vantrel_lib_state(stub.url().c_str(), 10, &u), 2);
  EXPECT_STREQ(u->amend[0], "+news/b");
  EXPECT_STREQ(u->amend[1], "-news/a");
  free(u);

  stub.reply("VantrelLib.LibDiskUsage", stub_value("{s:i,s:i,s:I,s:I,s:I}", "result", 0, "total_items", 3,
                                                   "used_space", xmlrpc_int64(5), "total_space", xmlrpc_int64(9),
                                                   "free_space", xmlrpc_int64(4)));
  ASSERT_EQ(vantrel_lib_disk_usage(stub.url().c_str(), &u), 0);
  EXPECT_EQ(u->used_space, 5);
  // The disk usage reply has no amend_idx; the field reads 0 and not the 43 of the state call
  // before it.
  EXPECT_EQ(u->amend_idx, 0);
  free(u);
}

TEST(LibCallsTest, SearchItem) {
  RpcStub& stub = fresh_stub();
  char item[VANTREL_TEXT];
  stub.reply("VantrelLib.LibSearchItem", stub_value("{s:i,s:s}", "result", 4, "item", "news/found"));
  EXPECT_EQ(vantrel_lib_search_item(stub.url().c_str(), 0, nullptr, "fou", item), 4);
  EXPECT_STREQ(item, "news/found");
  // With -2 the call stays silent, while -22 is written to stderr. Both replies still carry the
  // item "stale", which must not reach the caller.
  struct {
    int result;
    const char* diag;
  } cases[] = {{-2, ""}, {-22, "vantrel_lib_search_item: VantrelLib.LibSearchItem return -22\n"}};
  for (const auto& c : cases) {
    stub.reply("VantrelLib.LibSearchItem", stub_value("{s:i,s:s}", "result", c.result, "item", "stale"));
    int r = 0;
    std::string err = stderr_of([&] { r = vantrel_lib_search_item(stub.url().c_str(), 0, "", "k", item); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(err, c.diag);
    // In the first pass the buffer still holds "news/found" from the call above, so an empty text
    // shows that it was cleared and not just left alone.
    EXPECT_STREQ(item, "");
  }
}

TEST(LibCallsTest, OverlaysAndSubclips) {
  RpcStub& stub = fresh_stub();
  stub.reply("VantrelLib.LibListOverlays", stub_value("{s:i,s:({s:s,s:()})}", "result", 1, "list", "path", "logos", "list"));
  vantrel_overlay_entry** t = nullptr;
  ASSERT_EQ(vantrel_lib_list_overlays(stub.url().c_str(), &t), 1);
  EXPECT_STREQ(t[0]->path, "logos");
  EXPECT_EQ(t[0]->size, 0);
  // A group without files gets no children array at all, so code that walks the tree has to test
  // children or size before reading it.
  EXPECT_EQ(t[0]->children, nullptr);
  EXPECT_EQ(t[1], nullptr);
  vantrel_lib_overlays_free(&t);

  stub.reply("VantrelLib.LibListOverlays",
             stub_value("{s:i,s:({s:s,s:({s:s,s:s,s:I}{s:s,s:s,s:I})})}", "result", 1, "list", "path", "logos", "list",
                        "name", "a.png", "path", "logos/a.png", "size", xmlrpc_int64(10), "name", "b.png", "path",
                        "logos/b.png", "size", xmlrpc_int64(20)));
  ASSERT_EQ(vantrel_lib_list_overlays(stub.url().c_str(), &t), 1);
  // For a group, size is the number of children, 2; for a file it is the number in the reply, 20
  // for b.png.
  EXPECT_EQ(t[0]->size, 2);
  EXPECT_STREQ(t[0]->children[1]->name, "b.png");
  EXPECT_EQ(t[0]->children[1]->size, 20);
  EXPECT_EQ(t[0]->children[2], nullptr);
  EXPECT_EQ(vantrel_lib_overlays_free(&t), 0);
  EXPECT_EQ(t, nullptr);

  stub.reply("VantrelLib.LibListSubclips", stub_value("{s:i,s:({s:i,s:i,s:s}{s:i,s:i,s:s})}", "result", 2, "list",
                                                      "mark_in", 10, "duration", 20, "title", "one", "mark_in", 30,
                                                      "duration", 40, "title", "two"));
  vantrel_subclip** s = nullptr;
  ASSERT_EQ(vantrel_lib_list_subclips(stub.url().c_str(), "clip", 99, &s), 2);
  // idx is the place in the list, counted from 0, and tag is the caller's own 99; neither comes
  // from the reply.
  EXPECT_EQ(s[1]->idx, 1);
  EXPECT_EQ(s[1]->mark_in, 30);
  EXPECT_STREQ(s[1]->title, "two");
  EXPECT_EQ(s[1]->tag, 99);
  EXPECT_EQ(s[2], nullptr);
  vantrel_strv_free(&s);
}

TEST(LibCallsTest, TemplatesAndFonts) {
  RpcStub& stub = fresh_stub();
  const unsigned char nul_chunk[] = {'a', 'b', 0, 'c', 'd'};
  // In this format a 6 takes a pointer and a size_t, hence the casts: a plain int could be read
  // with the wrong width from the variable arguments.
  stub.reply("VantrelLib.LibTemplateGet", stub_value("{s:i,s:((6)(6)(6))}", "result", 3, "list", "one", size_t(3),
                                                     nul_chunk, sizeof nul_chunk, "three", size_t(5)));
  char** vec = nullptr;
  // The vector is not empty before the call, which shows that chunks are appended and that the
  // returned 3 counts just the new ones.
  vantrel_strv_append(&vec, "before", 6);
  ASSERT_EQ(vantrel_lib_tmpl_get(stub.url().c_str(), "t", &vec), 3);
  ASSERT_NE(vec, nullptr);
  EXPECT_STREQ(vec[0], "before");
  EXPECT_STREQ(vec[1], "one");
  // The chunk has five bytes with a zero in the middle; read as a C string it ends there, so the
  // comparison sees "ab".
  EXPECT_STREQ(vec[2], "ab");
  EXPECT_STREQ(vec[3], "three");
  EXPECT_EQ(vec[4], nullptr);

  // A chunk that does not decode gives nothing, and the caller's vector
  // is as it was.
  stub.reply("VantrelLib.LibTemplateGet", stub_value("{s:i,s:((6)i)}", "result", 2, "list", "x", size_t(1), 5));
  int r = 0;
  stderr_of([&] { r = vantrel_lib_tmpl_get(stub.url().c_str(), "t", &vec); });
  EXPECT_EQ(r, -14);
  // The first chunk, "x", is well formed and only the second entry, a bare 5, fails. If "x" had
  // been left in the vector, this place would point to it instead of being the end.
  EXPECT_EQ(vec[4], nullptr);
  vantrel_strv_free(&vec);

  stub.reply("VantrelLib.LibTemplateFonts", stub_value("{s:i,s:({s:s,s:s})}", "result", 1, "list", "family", "Sans",
                                                       "style", "Bold"));
  // The freed vector is used again and the font lands at index 0, so vantrel_strv_free has to
  // leave an empty vector behind. Family and style share one entry with a tab between them.
  ASSERT_EQ(vantrel_lib_tmpl_fonts(stub.url().c_str(), &vec), 1);
  EXPECT_STREQ(vec[0], "Sans\tBold");
  vantrel_strv_free(&vec);

  stub.reply("VantrelLib.LibTemplateBuild", stub_value("{s:i,s:s}", "result", 0, "value", "/tmp/built.mlt"));
  char path[VANTREL_TEXT];
  EXPECT_EQ(vantrel_lib_build_template(stub.url().c_str(), path, "c", 0, 1, 0, nullptr, 0, nullptr, nullptr, "d"), 0);
  EXPECT_STREQ(path, "/tmp/built.mlt");
  stub.reply("VantrelLib.LibTemplateBuild", stub_value("{s:i}", "result", -2));
  std::string err = stderr_of([&] {
    r = vantrel_lib_build_template(stub.url().c_str(), path, "c", 0, 1, 0, nullptr, 0, nullptr, nullptr, "d");
  });
  EXPECT_EQ(r, -2);
  EXPECT_NE(err.find("VantrelLib.LibTemplateBuild return -2 (No such file or directory)\n"), std::string::npos);
}

TEST(LibCallsTest, RegisterCue) {
  RpcStub& stub = fresh_stub();
  int64_t cnt = 0, date = 0;
  stub.reply("VantrelLib.LibRegisterCue", stub_value("{s:i,s:I,s:I}", "result", 0, "cue_cnt", xmlrpc_int64(3),
                                                     "cue_date", xmlrpc_int64(1700000000)));
  ASSERT_EQ(vantrel_lib_register_cue(stub.url().c_str(), "a", 0, &cnt, &date), 0);
  EXPECT_EQ(cnt, 3);
  EXPECT_EQ(date, 1700000000);
  // With cue_date missing, a caller that asks for the date gets -14 although the result is 0. The
  // same reply succeeds below where the date pointer is null, so an output that is not wanted need
  // not be in the reply.
  stub.reply("VantrelLib.LibRegisterCue", stub_value("{s:i,s:I}", "result", 0, "cue_cnt", xmlrpc_int64(3)));
  int r = 0;
  std::string err = stderr_of([&] { r = vantrel_lib_register_cue(stub.url().c_str(), "a", 0, &cnt, &date); });
  EXPECT_EQ(r, -14);
  EXPECT_NE(err.find("vantrel_lib_register_cue: decompose 'cue_date' failed: "), std::string::npos) << err;
  EXPECT_EQ(vantrel_lib_register_cue(stub.url().c_str(), "a", 0, &cnt, nullptr), 0);
  stub.reply("VantrelLib.LibRegisterCue",
             stub_value("{s:i,s:s}", "result", -2, "description", "item not found"));
  EXPECT_EQ(vantrel_lib_register_cue(stub.url().c_str(), "a", 0, &cnt, &date), -2);
}

TEST(LibCallsTest, LargeListingDecodes) {
  RpcStub& stub = fresh_stub();
  std::vector<XrValue> items;
  // As XML, 22 members make an item well over a kilobyte, so 2200 items exceed 2 MB. xmlrpc-c
  // refuses documents over 512 KiB unless its limit is raised, so this listing would fail wherever
  // the default applies.
  for (int i = 0; i < 2200; ++i) items.push_back(meta("clip" + std::to_string(i)));
  stub.reply("VantrelLib.LibListItems", list_reply(int(items.size()), items));
  vantrel_meta_item** a = nullptr;
  int n = vantrel_lib_list_items(stub.url().c_str(), "media", &a);
  EXPECT_EQ(n, 2200);
  free_counted(a, n);
}

}  // namespace
