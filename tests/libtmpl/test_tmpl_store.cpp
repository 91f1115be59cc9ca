// The template chunk store on a real temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libtmpl_support.h"
#include "tmpl_store.h"
#include "xr.h"

namespace {

// Each test gets its own temporary directory as the store root, seeded with two templates, and
// calls the store functions on it directly. Results are checked twice over: through get(), which
// reads a template back as a client would see it, and by looking at the files on disk, where
// leftovers would show. Set requests are built by wire_chunks() and go through
// xmlrpc_template_set(). Failures are compared as negative errno values, such as -2 for a missing
// template and -22 for a refused name.
class TmplStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    // The file 02 is left out on purpose, so news reads as two chunks while 03 stays on disk as a
    // marker that reading does not see but that file checks can.
    put(tmp / "news/00", "<producer id=\"layer\"/>");
    put(tmp / "news/01", "second");
    put(tmp / "news/03", "never reached");
    put(tmp / "e0/00", "");
    put(tmp / "e0/01", "after an empty chunk");
  }

  // The return code goes through r, which may be null when a test wants only the chunks.
  std::vector<std::string> get(const std::string& name, int* r = nullptr) {
    std::vector<std::string> chunks;
    int got = tmpl_read_chunks(root, name, &chunks);
    if (r) *r = got;
    return chunks;
  }

  // [[base64], ...] as a client sends it.
  static XrValue wire_chunks(XrEnv& env, const std::vector<std::string>& chunks) {
    XrValue arr(xmlrpc_array_new(env.get()));
    for (const std::string& c : chunks) {
      // The (6) format makes a one-item array holding base64 data, given as pointer and length, so
      // a chunk may be empty or hold null bytes.
      XrValue item(xmlrpc_build_value(env.get(), "(6)", reinterpret_cast<const unsigned char*>(c.data()), c.size()));
      xmlrpc_array_append_item(env.get(), arr.get(), item.get());
    }
    return arr;
  }

  TempDir tmp;
  std::string root;
};

TEST_F(TmplStore, GetStopsAtTheFirstGapAndSkipsEmptyChunks) {
  int r = 0;
  EXPECT_EQ(get("news", &r), (std::vector<std::string>{"<producer id=\"layer\"/>", "second"}));
  EXPECT_EQ(r, 2);
  // Only chunks with content count: e0 has two files, yet the result is one chunk and a return
  // value of 1.
  EXPECT_EQ(get("e0", &r), (std::vector<std::string>{"after an empty chunk"}));
  EXPECT_EQ(r, 1);
  get("missing", &r);
  EXPECT_EQ(r, -2);
  get("news/00", &r);
  EXPECT_EQ(r, -22);  // a file is no template
  // A FIFO where a chunk belongs ends the template instead of blocking.
  utils_mkdir_p(tmp / "fifo", 0777);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(mkfifo((tmp / "fifo/00").c_str(), 0666), 0);
  EXPECT_TRUE(get("fifo", &r).empty());
  EXPECT_EQ(r, 0);
}

TEST_F(TmplStore, GetReturnsLargeChunksWholeOnTheWire) {
  std::string big(10000, 'x');
  // A different last byte makes a cut or shifted chunk fail the comparison.
  big[9999] = 'y';
  put(tmp / "big/00", big);
  XrEnv env;
  XrValue arr(xmlrpc_array_new(env.get()));
  EXPECT_EQ(tmpl_get_chunks(env.get(), root, "big", arr.get()), 1);
  ASSERT_FALSE(env.failed());
  ASSERT_EQ(xmlrpc_array_size(env.get(), arr.get()), 1);
  xmlrpc_value* item = nullptr;
  xmlrpc_array_read_item(env.get(), arr.get(), 0, &item);
  // xmlrpc_array_read_item hands out a new reference, which held takes over for the rest of the
  // test.
  XrValue held(item);
  XrBytes bytes;
  xmlrpc_decompose_value(env.get(), item, "(6)", bytes.out(), bytes.len_out());
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), big);
}

TEST_F(TmplStore, SetWritesAtMost64ChunksAndDropsSurplusOnes) {
  ASSERT_EQ(tmpl_add(root, "t1"), 0);
  std::vector<std::string> seventy;
  for (int i = 0; i < 70; i++) seventy.push_back("chunk " + std::to_string(i));
  XrEnv env;
  XrValue arr = wire_chunks(env, seventy);
  // Chunks 0 to 69 are sent and 0 to 63 are stored, as files 00 to 63. The return value is the
  // number stored, and the surplus is no fault.
  EXPECT_EQ(xmlrpc_template_set(env.get(), root, "t1", arr.get()), 64);
  EXPECT_FALSE(env.failed());
  EXPECT_EQ(read_file(tmp / "t1/63"), "chunk 63");
  EXPECT_FALSE(exists(tmp / "t1/64"));
  EXPECT_FALSE(exists(tmp / "t1/00.tmp"));
  EXPECT_EQ(get("t1").size(), 64u);

  // This set is shorter than what is stored. If file 02 stayed, there would be no gap after 01 and
  // get() would go on to return the old chunks as well.
  XrValue two = wire_chunks(env, {"a", "b"});
  EXPECT_EQ(xmlrpc_template_set(env.get(), root, "t1", two.get()), 2);
  EXPECT_EQ(get("t1"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(exists(tmp / "t1/02"));

  // An empty array is a valid request that removes the stored chunks.
  XrValue none = wire_chunks(env, {});
  EXPECT_EQ(xmlrpc_template_set(env.get(), root, "t1", none.get()), 0);
  EXPECT_FALSE(exists(tmp / "t1/00"));
  EXPECT_FALSE(exists(tmp / "t1/01"));

  // Set does not create a template: a valid name without a directory gives -2, while a name that
  // leaves the root gives -22. The array is empty, so the name alone decides.
  EXPECT_EQ(xmlrpc_template_set(env.get(), root, "nope", none.get()), -2);
  EXPECT_EQ(xmlrpc_template_set(env.get(), root, "../x", none.get()), -22);
}

TEST_F(TmplStore, MalformedSetRequestFaultsAndLeavesTheTemplateWhole) {
  XrEnv env;
  // Two good items come before the bad one. If chunks were written while the request is being
  // decoded, 00 and 01 would already hold the new text when the fault is found.
  XrValue arr = wire_chunks(env, {"new 0", "new 1"});
  XrValue bad(xmlrpc_build_value(env.get(), "(i)", 7));  // an int where [base64] belongs
  xmlrpc_array_append_item(env.get(), arr.get(), bad.get());
  StderrCapture err;
  EXPECT_EQ(xmlrpc_template_set(env.get(), root, "news", arr.get()), -14);
  EXPECT_TRUE(env.failed());
  EXPECT_NE(err.text().find("xmlrpc_template_set: xmlrpc_array_read_item failed: "), std::string::npos);
  EXPECT_EQ(get("news"), (std::vector<std::string>{"<producer id=\"layer\"/>", "second"}));
  // News/03 would go as a surplus file in a successful two-chunk set, so its presence shows that
  // the cleanup did not run either.
  EXPECT_TRUE(exists(tmp / "news/03"));

  // The first environment already holds a fault, so the second request needs a fresh one.
  XrEnv env2;
  XrValue not_array(xmlrpc_string_new(env2.get(), "chunks"));
  EXPECT_EQ(xmlrpc_template_set(env2.get(), root, "news", not_array.get()), -14);
  EXPECT_TRUE(env2.failed());
  EXPECT_NE(err.text().find("xmlrpc_template_set: xmlrpc_array_size failed: "), std::string::npos);
  EXPECT_NE(err.text().find("[src/lib/ctl/LibTemplateSet:35]"), std::string::npos);
}

TEST(TmplStoreNames, NameCheck) {
  // Two dots are refused anywhere, even inside a word as in x..y, but a single dot only when it is
  // a whole path component: a/./b fails while .hidden and a/.hid pass. An empty name and a leading
  // slash are refused too.
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"news", 0},   {"news/lower", 0}, {"a b", 0},      {"..", -22},     {"../x", -22}, {"a/../b", -22},
      {"x..y", -22}, {"/x", -22},       {"", -22},       {".", -22},      {"a/./b", -22}, {"a/.", -22},
      {"./a", -22},  {".hidden", 0},    {"a/.hid", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tmpl_name_check(c.name), c.want) << c.name;
}

TEST_F(TmplStore, AddCloneRenameDelete) {
  EXPECT_EQ(tmpl_add(root, "../x"), -22);
  EXPECT_EQ(tmpl_add(root, "/x"), -22);
  EXPECT_EQ(tmpl_add(root, "news/lower"), 0);
  EXPECT_EQ(tmpl_add(root, "news/lower"), -17);
  // Add makes one directory level, so a missing parent gives -2 instead of being created.
  EXPECT_EQ(tmpl_add(root, "no/such/parent"), -2);

  // The return value counts the chunks copied, which is 2 although news also holds 03 and the
  // nested template lower.
  EXPECT_EQ(tmpl_clone(root, "news", "n2"), 2);
  EXPECT_EQ(get("n2"), get("news"));
  EXPECT_EQ(tmpl_clone(root, "e0", "n2"), -17);
  EXPECT_EQ(get("n2"), get("news"));  // nothing copied over an existing one
  EXPECT_EQ(tmpl_clone(root, "missing", "n9"), -2);
  // A clone that fails for lack of a source must not leave an empty target behind.
  EXPECT_FALSE(exists(tmp / "n9"));

  // The empty first chunk is copied too, so the copy reads as the original.
  EXPECT_EQ(tmpl_clone(root, "e0", "e1"), 1);
  EXPECT_EQ(get("e1"), get("e0"));

  EXPECT_EQ(tmpl_rename(root, "n2", "n3"), 0);
  EXPECT_FALSE(exists(tmp / "n2"));
  EXPECT_EQ(tmpl_rename(root, "n3", "e0"), -17);
  EXPECT_EQ(tmpl_rename(root, "n3", "../n4"), -22);

  EXPECT_EQ(tmpl_del(root, "n3"), 0);
  EXPECT_FALSE(exists(tmp / "n3"));
  EXPECT_EQ(tmpl_del(root, "n3"), -2);
  // The path exists but is a chunk file, hence -22 and not the -2 of a missing template.
  EXPECT_EQ(tmpl_del(root, "news/00"), -22);
  put(tmp / "keep/notes.txt", "x");
  put(tmp / "keep/00", "chunk");
  EXPECT_EQ(tmpl_del(root, "keep"), -39);  // other files keep the directory
  EXPECT_TRUE(exists(tmp / "keep/notes.txt"));
}

TEST_F(TmplStore, ReplaceCopiesAndDropsTheBackup) {
  // The target comes first and the source second: e0 takes the content of news, and the return
  // value is its 2 chunks.
  EXPECT_EQ(tmpl_replace(root, "e0", "news"), 2);
  EXPECT_EQ(get("e0"), get("news"));
  EXPECT_FALSE(exists(tmp / "e0.replace-backup"));
  EXPECT_EQ(tmpl_replace(root, "e0", "missing"), -2);
  EXPECT_EQ(tmpl_replace(root, "missing", "news"), -2);
  EXPECT_EQ(tmpl_replace(root, "e0", "../news"), -22);
}

// A file size limit makes chunk writes come up short, as a full disk would.
TEST_F(TmplStore, ShortWritesFailAndRollBack) {
  // The first chunk fits under the limit of 8192 bytes and the second does not, so a copy fails
  // halfway, with something already written that has to be undone.
  put(tmp / "large/00", std::string(1000, 'a'));
  put(tmp / "large/01", std::string(20000, 'b'));
  std::vector<std::string> news_before = get("news");
  std::vector<std::string> large_before = get("large");
  {
    // The limit holds for this block only. The checks after it read the store under normal
    // conditions.
    FileSizeLimit limit(8192);
    EXPECT_EQ(tmpl_clone(root, "large", "copy"), -27);
    EXPECT_FALSE(exists(tmp / "copy"));

    EXPECT_EQ(tmpl_replace(root, "news", "large"), -27);
    EXPECT_FALSE(exists(tmp / "news.replace-backup"));

    XrEnv env;
    // The first chunk fits and the second does not, so both temporary names are checked: the
    // finished one must go as well as the failed one.
    XrValue arr = wire_chunks(env, {"small", std::string(10000, 'c')});
    EXPECT_EQ(xmlrpc_template_set(env.get(), root, "e0", arr.get()), -27);
    EXPECT_FALSE(exists(tmp / "e0/00.tmp"));
    EXPECT_FALSE(exists(tmp / "e0/01.tmp"));
  }
  EXPECT_EQ(get("news"), news_before);
  // This file lies behind the gap, so comparing get() results alone would not notice its loss in
  // the rollback.
  EXPECT_TRUE(exists(tmp / "news/03"));
  EXPECT_EQ(get("large"), large_before);
  EXPECT_EQ(get("e0"), (std::vector<std::string>{"after an empty chunk"}));
}

TEST_F(TmplStore, ListHoldsEveryEntryOfTheRoot) {
  put(tmp / "vars/00", "<TITLE/>");
  put(tmp / "loose.txt", "a file counts too");
  std::vector<std::string> names = tmpl_list(root);
  // The listing promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"e0", "loose.txt", "news", "vars"}));
  EXPECT_TRUE(tmpl_list(tmp / "missing").empty());
}

}  // namespace
