/*
 * Exercises loading and saving playlist files against real files in a temporary directory made
 * anew for each test. Tests write exact bytes or build a playlist in memory, pass it through
 * ply_load or ply_save, then compare counts, fields, raw bytes and directory contents. The
 * fixture's playlist pointer is shared by the test body and the teardown, so a test that loads
 * twice destroys the first playlist in between.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ply_playlist.h"
#include "test_support.h"
#include "utils.h"

namespace {

class PlyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/vantrel_ply_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    if (p_) ply_destroy(&p_);
    utils_rmdir_r(dir_.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static void write(const std::string& file, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a following ply_load opens it.
    std::ofstream(file, std::ios::binary) << content;
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Returns every name except the two dot entries, so a leftover temporary file shows up too.
  // readdir gives no fixed order, which is why callers compare with a single name.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  std::string dir_;
  ply* p_ = nullptr;
};

TEST_F(PlyFile, CrlfLinesKeepTheirCarriageReturn) {
  // Only LF ends a line, so the CR stays in the last field, ar. That is what makes the saved file
  // byte for byte equal to the loaded one. The k\\tv in the first line is a backslash and a t: an
  // escaped TAB between key and value inside one field.
  std::string content =
      "10:00:00:00\tF\t00:00:01:00\t00:00:10:00\t\tL\tnews/a\tNews\tlogo\t\t\tk\\tv\t01\t\t16:9\r\n"
      "10:00:10:00\t \t\t\t00:00:05:00\t \tnews/b\tWeather\t\t\t\t\t\t\t4:3\r\n";
  write(path("crlf.ply"), content);
  ASSERT_EQ(ply_load(&p_, path("crlf.ply")), 2);
  EXPECT_EQ(p_->items[0]->ar, "16:9\r");
  EXPECT_EQ(p_->items[1]->ar, "4:3\r");
  EXPECT_EQ(p_->amend, 2);
  ASSERT_EQ(ply_save(p_, path("back.ply")), 2);
  EXPECT_EQ(read(path("back.ply")), content);
}

TEST_F(PlyFile, ShortLinesAndBadLinesAreSkipped) {
  // The two lines differ by one character of the media id. 31 characters with the LF is too short
  // and 32 is enough.
  std::string l31 = "00:00:00:00\t \t\t\t\t \tclip12345\t\t\n";
  std::string l32 = "00:00:00:00\t \t\t\t\t \tclip123456\t\t\n";
  ASSERT_EQ(l31.size(), 31u);
  ASSERT_EQ(l32.size(), 32u);
  // Of these four lines only l32 loads: the empty one is too short, and the run of x is long
  // enough but has no fields.
  write(path("a.ply"), l31 + l32 + "\n" + std::string(40, 'x') + "\n");
  ASSERT_EQ(ply_load(&p_, path("a.ply")), 1);
  EXPECT_EQ(p_->items[0]->media_id, "clip123456");
  ply_destroy(&p_);
  // The last line needs no line end, but then counts one character less.
  write(path("b.ply"), l32.substr(0, 31) + "7");
  ASSERT_EQ(ply_load(&p_, path("b.ply")), 1);
  ply_destroy(&p_);
  write(path("c.ply"), l32.substr(0, 31));
  EXPECT_EQ(ply_load(&p_, path("c.ply")), 0);
}

// An empty file is a valid playlist of no events, while a missing one returns -2 (ENOENT) and
// leaves the pointer null. Null arguments return -22 (EINVAL).
TEST_F(PlyFile, EmptyAndMissingFiles) {
  write(path("empty.ply"), "");
  ASSERT_EQ(ply_load(&p_, path("empty.ply")), 0);
  ASSERT_TRUE(p_);
  EXPECT_EQ(p_->count(), 0);
  ply_destroy(&p_);
  EXPECT_EQ(ply_load(&p_, path("missing.ply")), -2);
  EXPECT_EQ(p_, nullptr);
  EXPECT_EQ(ply_load(nullptr, path("empty.ply")), -22);
  EXPECT_EQ(ply_save(nullptr, path("x.ply")), -22);
}

TEST_F(PlyFile, LongLinesStayWhole) {
  ASSERT_EQ(ply_new(&p_), 0);
  vantrelbox_event* ev = vantrelbox_event_new();
  ev->media_id = "long";
  // Ten values of 2000 characters give one line above 20000 bytes, which must be neither cut nor
  // split.
  for (int i = 0; i < 10; ++i)
    vantrelbox_event_add_pair(&ev, ("key" + std::to_string(i)).c_str(), std::string(2000, 'a' + i).c_str());
  ply_insert(p_, ev, -1, 0);
  ASSERT_EQ(ply_save(p_, path("long.ply")), 1);
  std::string content = read(path("long.ply"));
  EXPECT_GT(content.size(), 20000u);
  EXPECT_EQ(content.find('\n'), content.size() - 1);
  ply* back = nullptr;
  ASSERT_EQ(ply_load(&back, path("long.ply")), 1);
  EXPECT_EQ(vantrelbox_event_line(back->items[0]), vantrelbox_event_line(ev));
  ply_destroy(&back);
  vantrelbox_event_unref(&ev);
}

TEST_F(PlyFile, RandomEventsRoundTrip) {
  // The fixed seed makes a failing event come up again on the next run.
  std::mt19937 rng(99);
  const std::string chars = "abcXYZ019:+-_ \\\t\n\xc3\xa9";
  auto text = [&](size_t max) {
    std::string s;
    size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) {
      char c = chars[rng() % chars.size()];
      // Picking either byte of the two-byte character appends both, so the texts stay valid UTF-8.
      if (c == '\xc3' || c == '\xa9')
        s += "\xc3\xa9";
      else
        s += c;
    }
    return s;
  };
  ASSERT_EQ(ply_new(&p_), 0);
  for (int i = 0; i < 1000; ++i) {
    vantrelbox_event* ev = vantrelbox_event_new();
    ev->start_time = text(11);
    ev->start_mode = " FMG"[rng() % 4];
    ev->mark_in = text(11);
    ev->mark_out = text(11);
    ev->duration = text(11);
    ev->event_type = "LCVG"[rng() % 4];
    ev->media_id = "media-clip-" + std::to_string(i) + text(30);
    ev->title = text(80);
    ev->assets = text(20);
    ev->date_text = text(10);
    ev->second_id = text(20);
    for (int k = static_cast<int>(rng() % 4); k > 0; --k)
      vantrelbox_event_add_pair(&ev, ("k" + text(10)).c_str(), ("v" + text(40)).c_str());
    ev->audio_map = text(8);
    ev->audio_amp = text(8);
    ev->ar = text(6);
    ply_insert(p_, ev, -1, 0);
    vantrelbox_event_unref(&ev);
  }
  ASSERT_EQ(ply_save(p_, path("r.ply")), 1000);
  ply* back = nullptr;
  ASSERT_EQ(ply_load(&back, path("r.ply")), 1000);
  for (int i = 0; i < 1000; ++i) {
    vantrelbox_event* a = p_->items[i];
    vantrelbox_event* b = back->items[i];
    // The file holds what the line holds: TAB/LF inside plain fields became blanks.
    ASSERT_EQ(vantrelbox_event_line(a), vantrelbox_event_line(b)) << i;
    ASSERT_EQ(a->pair_count(), b->pair_count()) << i;
    // Pairs must return exactly, TAB and LF included, because those are escaped inside a pair.
    for (int k = 0; k < a->pair_count(); ++k) {
      ASSERT_EQ(a->pairs[k].key, b->pairs[k].key);
      ASSERT_EQ(a->pairs[k].value, b->pairs[k].value);
    }
  }
  ply_destroy(&back);
}

TEST_F(PlyFile, FailedSaveLeavesTheOldFileWhole) {
  std::string target = path("autosave.ply");
  std::string old = "10:00:00:00\t \t\t\t\t \told-clip-name\t\t\n";
  write(target, old);
  // The mode is set explicitly so that the check after the good save can tell that the new file
  // took it over.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(ply_new(&p_), 0);
  vantrelbox_event* ev = vantrelbox_event_new();
  ev->media_id = std::string(100, 'm');
  // 300 events with ids of 100 characters need over 30000 bytes, far past the 4096 limit.
  for (int i = 0; i < 300; ++i) ply_insert(p_, ev, -1, 0);
  vantrelbox_event_unref(&ev);

  // The file size limit turns the writes into EFBIG (the signal is ignored),
  // as on a full quota.
  EXPECT_EQ(run_with_file_size_limit(4096, [&] { return ply_save(p_, target); }), -27);  // EFBIG
  EXPECT_EQ(read(target), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"autosave.ply"});

  // Without the limit the same save succeeds, which shows that the failed one left the playlist
  // usable.
  ASSERT_EQ(ply_save(p_, target), 300);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"autosave.ply"});
  EXPECT_EQ(ply_save(p_, path("no/such/dir.ply")), -2);
}

}  // namespace
