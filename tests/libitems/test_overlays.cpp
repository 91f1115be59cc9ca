// Overlay paths, previews and listings below --overlays.
#include <gtest/gtest.h>

#include <cstdlib>

#include "libitems_fixture.h"
#include "vantrel_lib.h"

namespace {

// Checks overlay lookups, preview reads and listings on a shared library service, some through
// XML-RPC calls and some through the client functions. List replies are flattened into plain
// records, so one vector comparison covers path, name and size. Expected paths, bytes and sizes
// are taken from the fixture's root directory, so the results depend on which overlays the fixture
// has put there. References taken out of a reply are owned by XrValue holders, while client
// buffers and trees are released by hand.
struct overlay_entry {
  std::string path, name;
  int64_t size;
  bool operator==(const overlay_entry&) const = default;
};

std::vector<overlay_entry> entries_of(xmlrpc_value* list) {
  XrEnv env;
  std::vector<overlay_entry> out;
  int n = xmlrpc_array_size(env.get(), list);
  for (int i = 0; i < n; ++i) {
    xmlrpc_value* e = nullptr;
    xmlrpc_array_read_item(env.get(), list, i, &e);
    // The read hands out a new reference; the holder drops it at the end of each turn, after the
    // members have been copied.
    XrValue hold(e);
    out.push_back({string_member(e, "path"), string_member(e, "name"), i8_member(e, "size")});
  }
  return out;
}

// An absent name leaves v null without raising a fault, so the caller gets an empty holder. A
// found member comes with its own reference, which the returned holder owns.
XrValue member(xmlrpc_value* s, const char* name) {
  XrEnv env;
  xmlrpc_value* v = nullptr;
  xmlrpc_struct_find_value(env.get(), s, name, &v);
  return XrValue(v);
}

TEST(LibOverlays, BasenameBothFormsAndPreview) {
  const std::string root = libitems().root;
  const std::string red = root + "/overlays/lower/red/overlay.png";
  char value[4096] = "";
  EXPECT_EQ(vantrel_lib_basename_overlay(libitems().url.c_str(), "lower/red", value), 0);
  EXPECT_EQ(std::string(value), red);
  XrEnv env;
  XrValue two = lib_call(env, "VantrelLib.LibBasenameOverlay", "(ss)", "lower", "red");
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(result_of(two.get()), 0);
  EXPECT_EQ(string_member(two.get(), "value"), red);
  // No "/" after the first character: the whole text is the group.
  XrValue one = lib_call(env, "VantrelLib.LibBasenameOverlay", "(s)", "/lower");
  // The empty name still gets its separator, so the expected path has a double slash:
  // root/overlays/lower//overlay.png.
  EXPECT_EQ(string_member(one.get(), "value"), root + "/overlays/lower/" + "/overlay.png");
  XrValue up = lib_call(env, "VantrelLib.LibBasenameOverlay", "(ss)", "..", "etc");
  EXPECT_EQ(result_of(up.get()), -13);
  EXPECT_EQ(string_member(up.get(), "value"), "");

  unsigned char* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vantrel_lib_thumb_overlay(libitems().url.c_str(), "lower/red", &buf, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), file_text(root + "/overlays/lower/red/thumb.png"));
  free(buf);
  // Reset before the next call: if a refused call leaves buf alone, the free after it gets null
  // and not the pointer already freed.
  buf = nullptr;
  EXPECT_EQ(vantrel_lib_thumb_overlay(libitems().url.c_str(), "lower/blue", &buf, &len), -2);
  free(buf);
  buf = nullptr;
  EXPECT_EQ(vantrel_lib_thumb_overlay(libitems().url.c_str(), "../../data/clip.mxf", &buf, &len), -13);
  free(buf);
}

TEST(LibOverlays, ListingsKeepOnlyCompleteOverlays) {
  const int64_t size = static_cast<int64_t>(file_text(libitems().root + "/overlays/lower/red/overlay.png").size());
  const std::vector<overlay_entry> lower = {{"lower", "red", size}};
  XrEnv env;
  XrValue all = lib_call(env, "VantrelLib.LibListOverlays", "()");
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(result_of(all.get()), 0);
  XrValue groups = member(all.get(), "list");
  // "bare" holds no overlay with a preview, so it is left out.
  ASSERT_EQ(xmlrpc_array_size(env.get(), groups.get()), 1);
  xmlrpc_value* g = nullptr;
  xmlrpc_array_read_item(env.get(), groups.get(), 0, &g);
  XrValue hold(g);
  EXPECT_EQ(string_member(g, "path"), "lower");
  // The temporary holder from member lives until the end of the full expression, long enough for
  // entries_of to copy from the list.
  EXPECT_EQ(entries_of(member(g, "list").get()), lower);

  XrValue one = lib_call(env, "VantrelLib.LibListOverlays2", "(s)", "lower");
  EXPECT_EQ(result_of(one.get()), 0);
  EXPECT_EQ(entries_of(member(one.get(), "list").get()), lower);
  // A group that does not exist is an empty list with result 0, while a path that climbs out is
  // refused with -13.
  XrValue none = lib_call(env, "VantrelLib.LibListOverlays2", "(s)", "missing");
  EXPECT_EQ(result_of(none.get()), 0);
  EXPECT_TRUE(entries_of(member(none.get(), "list").get()).empty());
  XrValue up = lib_call(env, "VantrelLib.LibListOverlays2", "(s)", "../data");
  EXPECT_EQ(result_of(up.get()), -13);

  vantrel_overlay_entry** tree = nullptr;
  // The client function answers 1 for the same single group for which the RPC reply's result is 0.
  EXPECT_EQ(vantrel_lib_list_overlays(libitems().url.c_str(), &tree), 1);
  vantrel_lib_overlays_free(&tree);
}

}  // namespace
