// The reference-movie probe: resolution, confined removal, and hostile files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "lib_test_support.h"
#include "qt_movie_gen.h"
#include "qt_reference_probe.h"

using namespace libtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Counts every callback and keeps the first records (keeping ten thousand
// would time the allocator rather than the probe).
struct Collected {
  int count = 0;
  std::vector<qt_alias_record> records;
};

void collect(const qt_alias_record* r, void* ctx) {
  auto* c = static_cast<Collected*>(ctx);
  // The counter goes up before the test, so callbacks 1 to 8 are copied and the ninth onwards are
  // only counted.
  if (++c->count <= 8) c->records.push_back(*r);
}

int probe_count(const std::string& path) {
  Collected c;
  // The return code is dropped here; tests that depend on it call the probe directly.
  qt_reference_probe(path.c_str(), collect, &c);
  return c.count;
}

// CPU time of the calling thread: a probe's own cost, whatever else the
// machine is running.
std::chrono::nanoseconds thread_cpu() {
  // The clock belongs to the calling thread, so both readings of a pair must be taken on the
  // thread that runs the probe.
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// "/a/b/c" as the Macintosh path "Disk:a:b:c".
std::string mac_path(const std::string& abs) {
  // The leading slash turns into the colon after the volume name. The probe undoes this by
  // dropping the volume and turning colons back into slashes.
  std::string out = "Disk";
  for (char ch : abs) out += ch == '/' ? ':' : ch;
  return out;
}

class QtProbe : public ::testing::Test {
 protected:
  // The hook is global to the process, so it is set before each test and cleared after it. A test
  // that installs its own hook therefore does not pass it on to the next.
  void SetUp() override { qt_set_log_hook(qt_log_silent); }
  void TearDown() override { qt_set_log_hook(nullptr); }
};

}  // namespace

TEST_F(QtProbe, ParsesAliasRecords) {
  TempDir t;
  qtgen::Alias a;
  qtgen::Alias b;
  b.volume = "Media HD";
  b.path = "Media HD:proj:x.mov";
  b.dir = "proj";
  b.nlvl_from = -1;
  b.nlvl_to = -1;
  // The extra tags are of kinds the test expects no field for; the probe must step over them and
  // still report the record.
  b.extra_tags = {{9, "odd"}, {14, std::string(40, 'u')}};
  qtgen::write(t / "ref.mov", qtgen::reference_movie({a, b}));
  Collected c;
  ASSERT_EQ(qt_reference_probe((t / "ref.mov").c_str(), collect, &c), 0);
  ASSERT_EQ(c.records.size(), 2u);
  EXPECT_STREQ(c.records[0].volume, "Disk");
  EXPECT_STREQ(c.records[0].file_name, "a.mxf");
  // The volume name is cut from the front of the path, as also happens with "Media HD" in the
  // second record.
  EXPECT_STREQ(c.records[0].path, "/Media/clips/a.mxf");
  EXPECT_STREQ(c.records[0].dir, "clips");
  EXPECT_EQ(c.records[0].nlvl_from, 1);
  EXPECT_EQ(c.records[0].nlvl_to, 2);
  EXPECT_STREQ(c.records[1].path, "/proj/x.mov");
  EXPECT_EQ(c.records[1].nlvl_from, -1);
  // A movie that cannot be opened gives 1, whereas a readable one gives 0 however many aliases it
  // holds.
  EXPECT_EQ(qt_reference_probe((t / "missing.mov").c_str(), collect, &c), 1);
}

TEST_F(QtProbe, LogHookReceivesTheLines) {
  TempDir t;
  qtgen::write(t / "ref.mov", qtgen::reference_movie({qtgen::Alias{}}));
  // The hook is a plain function pointer and cannot capture, so the lines go into a static. It is
  // cleared first because a repeated run of the test would find the old lines.
  static std::vector<std::string> lines;
  lines.clear();
  qt_set_log_hook([](const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    lines.push_back(buf);
  });
  // The callback may be null: the atoms are still read and logged.
  ASSERT_EQ(qt_reference_probe((t / "ref.mov").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "src/filetransfer/qt_reference_probe:qt_reference_probe: test tag: [A,B,C,D]");
  bool saw_path = false;
  for (const auto& l : lines) saw_path |= l == "src/filetransfer/qt_reference_probe:read_atom_alis: path=[/Media/clips/a.mxf]";
  EXPECT_TRUE(saw_path);
}

// The first number says how many levels to go up from the movie, where 1 is its own directory and
// each further one adds "../". The second says how many trailing components of the alias path to
// keep. So 2 and 2 on "/media/proj/ref.mov" give "/media/proj/" plus "../" plus "clips/a.mxf". If
// either number is 0, the alias path is used as it stands.
TEST_F(QtProbe, ResolveTable) {
  struct Case {
    int from, to;
    std::string path;
    const char* mov;
    int result;
    std::string out;
  } cases[] = {
      {1, 2, "/Media/clips/a.mxf", "/media/proj/ref.mov", 0, "/media/proj/clips/a.mxf"},
      {2, 2, "/Media/clips/a.mxf", "/media/proj/ref.mov", 0, "/media/proj/../clips/a.mxf"},
      {0, 0, "/Media/clips/a.mxf", "/media/proj/ref.mov", 0, "/Media/clips/a.mxf"},
      {1, 0, "/Media/clips/a.mxf", "/media/proj/ref.mov", 0, "/Media/clips/a.mxf"},
      {1, 5, "/a.mxf", "/media/proj/ref.mov", -2, ""},
      {1, 1, "/a.mxf", "ref.mov", 0, "a.mxf"},
      {600, 1, "/a.mxf", "/m/ref.mov", -2, ""},
      {1, 1, "/a.mxf", nullptr, -2, ""},
  };
  for (const auto& c : cases) {
    qt_alias_record r{};
    r.nlvl_from = c.from;
    r.nlvl_to = c.to;
    snprintf(r.path, sizeof r.path, "%s", c.path.c_str());
    // The preset text shows that a failed call leaves the caller's buffer as it was.
    char out[1024] = "untouched";
    EXPECT_EQ(qt_reference_resolve(&r, c.mov, out, sizeof out), c.result) << c.path << " " << c.from << "/" << c.to;
    EXPECT_EQ(std::string(out), c.result == 0 ? c.out : "untouched");
  }
  qt_alias_record r{};
  r.nlvl_from = 1;
  r.nlvl_to = 1;
  snprintf(r.path, sizeof r.path, "/a.mxf");
  // The movie's directory alone is longer than the 1024 bytes of output, so the call must fail
  // instead of giving a shortened path.
  std::string long_mov = "/" + std::string(1100, 'd') + "/ref.mov";
  char out[1024];
  EXPECT_EQ(qt_reference_resolve(&r, long_mov.c_str(), out, sizeof out), -2);
}

TEST_F(QtProbe, RemovesOnlyConfinedTargets) {
  TempDir t;
  const std::string root = t / "data";
  const std::string mov = root + "/proj/ref.mov";
  auto alias = [](int from, int to, const std::string& path) {
    qtgen::Alias a;
    a.nlvl_from = from;
    a.nlvl_to = to;
    a.path = path;
    return a;
  };
  // Each target is the file the alias resolves to, except for "too few slashes", where resolving
  // fails. In "climb outside" three levels up from "/proj/ref.mov" means "proj/../../", which ends
  // one directory above the root.
  struct Case {
    const char* what;
    qtgen::Alias alias;
    std::string target;  // file made before the probe
    bool removed;
    const char* log;     // expected log text, or nullptr
  } cases[] = {
      {"relative 1/2", alias(1, 2, "Disk:Media:clips:a.mxf"), root + "/proj/clips/a.mxf", true,
       "removing mov's file src=["},
      {"relative 2/2", alias(2, 2, "Disk:Media:clips:a.mxf"), root + "/clips/a.mxf", true, nullptr},
      {"absolute inside", alias(0, 0, mac_path(root + "/clips/b.mxf")), root + "/clips/b.mxf", true, nullptr},
      {"absolute outside", alias(0, 0, mac_path(t / "victim.mxf")), t / "victim.mxf", false,
       "refusing to remove reference"},
      {"climb outside", alias(3, 1, "Disk:victim2.mxf"), t / "victim2.mxf", false, nullptr},
      {"too few slashes", alias(1, 5, "Disk:a.mxf"), root + "/proj/a.mxf", false, nullptr},
      {"the movie itself", alias(1, 1, "Disk:ref.mov"), mov, false, nullptr},
  };
  for (const auto& c : cases) {
    // The tree is rebuilt for each case so that a leftover file cannot decide the next one. The
    // two victims lie outside the root and need removing separately.
    fs::remove_all(root);
    fs::remove(t / "victim.mxf");
    fs::remove(t / "victim2.mxf");
    // The target is written before the movie because in the last case they are the same file, and
    // the movie's bytes must be the ones that remain.
    write_file(c.target, "essence");
    fs::create_directories(root + "/proj");
    qtgen::write(mov, qtgen::reference_movie({c.alias}));
    // The context holds bare pointers into these strings, which therefore have to outlive the
    // probe.
    qt_removal_ctx rc{mov.c_str(), root.c_str()};
    // A refused removal is no error for the probe, so 0 is expected in every case.
    ASSERT_EQ(qt_reference_probe(mov.c_str(), qt_reference_probe_callback, &rc), 0);
    EXPECT_EQ(!exists(c.target), c.removed) << c.what;
    EXPECT_TRUE(exists(mov)) << c.what;
    if (c.log) {
      EXPECT_TRUE(log_wait_for(c.log)) << c.what;
    }
  }

  // A directory and a link named by an alias stay, and the refusal is logged.
  fs::remove_all(root);
  write_file(root + "/proj/clips/keep/inner.mxf", "x");
  write_file(t / "outside.mxf", "victim");
  fs::create_directories(root + "/proj/links");
  ASSERT_EQ(symlink((t / "outside.mxf").c_str(), (root + "/proj/links/l.mxf").c_str()), 0);
  // Both aliases resolve inside the root, so being confined is not enough: the target must also be
  // a regular file. One movie carries both, which shows that the first refusal does not stop the
  // second alias from being handled.
  qtgen::write(mov, qtgen::reference_movie({alias(1, 2, "Disk:x:clips:keep"), alias(1, 2, "Disk:x:links:l.mxf")}));
  qt_removal_ctx rc{mov.c_str(), root.c_str()};
  ASSERT_EQ(qt_reference_probe(mov.c_str(), qt_reference_probe_callback, &rc), 0);
  EXPECT_TRUE(exists(root + "/proj/clips/keep/inner.mxf"));
  EXPECT_TRUE(exists(root + "/proj/links/l.mxf"));
  // The link's target is read back to show that the link was not followed either.
  EXPECT_EQ(read_file(t / "outside.mxf"), "victim");
  EXPECT_TRUE(log_wait_for("not a regular file"));
}

TEST_F(QtProbe, MediaFilesWithoutAtomsGiveNoCallback) {
  TempDir t;
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.2",
                      "-c:v", "mpeg2video", "-y", t / "a.mxf"}),
            0);
  // Neither format is built from movie atoms, so real media reaches the probe and ends with no
  // alias reported.
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.2", "-y", t / "a.wav"}), 0);
  EXPECT_EQ(probe_count(t / "a.mxf"), 0);
  EXPECT_EQ(probe_count(t / "a.wav"), 0);
}

TEST_F(QtProbe, HostileMoviesEndQuickly) {
  TempDir t;
  using namespace qtgen;
  std::string valid = reference_movie({Alias{}});
  std::string alis_body = alias_body(Alias{});
  // These strings exceed the record's fields and the volume length byte claims 255 characters. The
  // alias is still reported once, with its fields cut to fit.
  Alias long_tags;
  long_tags.path = "Disk:" + std::string(3000, 'p');
  long_tags.dir = std::string(2000, 'd');
  long_tags.file_name = std::string(200, 'f');
  long_tags.volume_len = 255;
  Alias no_end;
  no_end.end_tag = false;
  // The probe passes such a level count on unchanged; it is the resolver, checked further down,
  // that refuses it.
  Alias far;
  far.nlvl_from = 600;
  // Ten thousand aliases check that the cost grows no faster than the time limit allows and that
  // no callback is lost.
  std::vector<Alias> many(10000);
  struct Case {
    const char* what;
    std::string bytes;
    int callbacks;
  } cases[] = {
      {"size 0", raw_atom(0, "moov", valid), 0},
      {"size 1", raw_atom(1, "moov", valid), 0},
      {"size 7", raw_atom(7, "moov", valid), 0},
      {"top bit", raw_atom(0x80000010u, "moov", valid), 0},
      {"child overruns parent", atom("moov", raw_atom(5000, "trak", valid)), 0},
      {"alis overruns dref", atom("moov", raw_atom(static_cast<uint32_t>(alis_body.size() + 100), "alis", alis_body)),
       0},
      {"nested 100000", nested(100000), 0},
      {"long tags", reference_movie({long_tags}), 1},
      {"missing end tag", reference_movie({no_end}), 0},
      {"nlvl_from 600", reference_movie({far}), 1},
      {"10000 aliases", reference_movie(many), 10000},
      {"empty", "", 0},
      {"garbage", std::string(100000, '\xff'), 0},
  };
  for (const auto& c : cases) {
    std::string path = t / "hostile.mov";
    write(path, c.bytes);
    auto t0 = thread_cpu();
    Collected col;
    ASSERT_EQ(qt_reference_probe(path.c_str(), collect, &col), 0) << c.what;
    // The limit is on processor time, so a busy machine does not fail the test.
    EXPECT_LT(thread_cpu() - t0, 1s) << c.what;
    EXPECT_EQ(col.count, c.callbacks) << c.what;
    for (const auto& r : col.records) {
      // A length below the field's size means that the terminator lies inside the field, even
      // after cutting.
      EXPECT_LT(strlen(r.path), sizeof r.path);
      EXPECT_LT(strlen(r.dir), sizeof r.dir);
      EXPECT_LE(strlen(r.volume), 27u);
      EXPECT_LE(strlen(r.file_name), 63u);
    }
    if (std::string(c.what) == "nlvl_from 600") {
      char out[1024];
      EXPECT_EQ(qt_reference_resolve(&col.records[0], path.c_str(), out, sizeof out), -2);
    }
  }
  // An alias atom cut at every length gives no callback.
  for (size_t cut = 0; cut < alis_body.size(); ++cut) {
    // The atoms around the alias are built anew for the shortened body, so their sizes agree and
    // only the alias data itself ends early.
    write(t / "cut.mov", atom("moov", atom("alis", alis_body.substr(0, cut))));
    ASSERT_EQ(probe_count(t / "cut.mov"), 0) << "cut at " << cut;
  }
}

TEST_F(QtProbe, MutatedMoviesStayBounded) {
  TempDir t;
  // The seed is fixed, so a failing mutation number can be reproduced.
  std::mt19937 rng(1234);
  qtgen::Alias b;
  b.nlvl_from = 0;
  std::vector<std::string> seeds = {qtgen::reference_movie({qtgen::Alias{}}), qtgen::reference_movie({qtgen::Alias{}, b})};
  const std::string path = t / "mut.mov";
  for (int i = 0; i < 1500; ++i) {
    std::string m = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The movie never becomes empty: truncation keeps at least one byte and the other edits
      // never shorten it, so the modulo is valid.
      size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = static_cast<char>(rng()); break;
        // The extreme bytes 0x00 and 0xff are favoured because they turn size fields into very
        // small or very large ones.
        case 1: m[at] = static_cast<char>(rng() % 2 ? 0xff : 0x00); break;
        case 2: m.resize(at + 1); break;
        default: m.insert(at, std::string(rng() % 16, static_cast<char>(rng()))); break;
      }
    }
    qtgen::write(path, m);
    auto t0 = thread_cpu();
    Collected col;
    ASSERT_EQ(qt_reference_probe(path.c_str(), collect, &col), 0);
    ASSERT_LT(thread_cpu() - t0, 1s) << "mutation " << i;
    // The seeds hold one or two aliases, so damage may lose some but must not make the probe
    // report more than two.
    ASSERT_LE(col.count, 2);
  }
}
