// Template build with a fake builder that records its argument vector.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "libtmpl_support.h"
#include "tmpl_build.h"
#include "xr.h"

namespace {

// Prints $0 and every argument on its own line, its exported environment
// on stderr, and exits with the status found in "exit" beside it. No PATH
// in an empty environment: builtins only.
constexpr const char* kFakeBuilder =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
    "export -p >&2\n"
    "read code < \"${0%/*}/exit\"\n"
    "exit \"$code\"\n";

// Empty lines inside the text are kept, but a final newline adds no entry: "a\n\nb\n" gives "a",
// "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Gives each test its own directory tree with an executable builder, the status file it reads, and
// a request of one clip, two assets and one meta. Tests change cfg and req in place; the next test
// starts from a fresh object, so nothing carries over.
class TmplBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    utils_mkdir_p(tmp / "bin", 0777);
    utils_mkdir_p(tmp / "tmp", 0777);
    utils_mkdir_p(tmp / "tmpls", 0777);
    // The / binds tighter than the +, so the builder's name is appended as text to the finished
    // path and "bin/" must bring its own slash.
    cfg.program = tmp / std::string("bin/") + TMPL_BUILDER_NAME;
    put(cfg.program, kFakeBuilder);
    // The builder is executed as a program, so it needs the execute bits as well as its content.
    chmod(cfg.program.c_str(), 0755);
    exit_with(0);
    cfg.config_lib = "127.0.0.1:8123";
    cfg.templates = tmp / "tmpls";
    cfg.temp_dir = tmp / "tmp";
    req.clip = "clip";
    req.dst = "ck";
    req.assets = {"a1", "a2"};
    req.metas = {{"k", "v"}};
  }
  // The fake builder reads this file on each run, so a test can change the status without
  // rewriting the script.
  void exit_with(int code) { put(tmp / "bin/exit", std::to_string(code) + "\n"); }

  TempDir tmp;
  tmpl_build_config cfg;
  tmpl_build_request req;
};

TEST_F(TmplBuild, RunsTheBuilderWithTheExactVector) {
  std::string doc;
  ASSERT_EQ(tmpl_build_run(cfg, req, &doc), 0);
  std::regex form("^" + tmp.path() + "/tmp/template-\\d+-ck-[A-Za-z0-9]{6}\\.xml$");
  EXPECT_TRUE(std::regex_match(doc, form)) << doc;
  EXPECT_TRUE(exists(doc));
  std::vector<std::string> want = {cfg.program, "--output-file", doc,   "--config-lib", "127.0.0.1:8123",
                                   "--config-path", cfg.templates, "--clip-name", "clip", "--asset",
                                   "a1", "--asset", "a2", "--meta", "k=v"};
  // The first line is the script's $0, which for a "#!" script is the path that was executed. The
  // vector has 15 elements here, with the meta last at index 14.
  EXPECT_EQ(lines(read_file(doc + ".stdout")), want);
  // Nothing of ours reaches the builder: the shell's own PWD is all it exports.
  for (const std::string& l : lines(read_file(doc + ".stderr"))) EXPECT_EQ(l.rfind("export PWD=", 0), 0u) << l;
}

TEST_F(TmplBuild, ClipMarksLeadTheVector) {
  req.clip_in = 5;
  req.clip_out = 10;
  std::string doc;
  ASSERT_EQ(tmpl_build_run(cfg, req, &doc), 0);
  std::vector<std::string> got = lines(read_file(doc + ".stdout"));
  // The range below runs to begin() + 6, so a shorter vector has to stop the test here.
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 6),
            (std::vector<std::string>{"--clip-in", "5", "--clip-out", "10", "--output-file"}));

  // A zero mark is left out and a negative one is passed on as it is: 0 and -3 give just
  // "--clip-out", "-3" ahead of "--output-file".
  req.clip_in = 0;
  req.clip_out = -3;
  // Builds only the vector; no builder runs, so "doc.xml" need not exist.
  std::vector<std::string> only_out = tmpl_build_argv(cfg, req, "doc.xml");
  EXPECT_EQ(std::vector<std::string>(only_out.begin() + 1, only_out.begin() + 4),
            (std::vector<std::string>{"--clip-out", "-3", "--output-file"}));
}

TEST_F(TmplBuild, FailingBuilderGivesMinus14AndLogsEveryArgument) {
  exit_with(1);
  std::string doc;
  StderrCapture err;
  EXPECT_EQ(tmpl_build_run(cfg, req, &doc), -14);
  err.restore();
  // The document's name is handed back even when the build fails, so the caller can still find the
  // files beside it.
  EXPECT_FALSE(doc.empty());
  std::string log = err.text();
  EXPECT_NE(log.find("ctl_method_LibTemplateBuild: failed to execute(" + cfg.program + "), r=-4"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ctl_method_LibTemplateBuild: arg[0]=[" + cfg.program + "]"), std::string::npos);
  EXPECT_NE(log.find("ctl_method_LibTemplateBuild: arg[14]=[k=v]"), std::string::npos);
  // Indexes run from 0 to 14 for the 15 elements, so an arg[15] would mean that the log ran past
  // the last one.
  EXPECT_EQ(log.find("arg[15]"), std::string::npos);

  // A builder that is not there gives the same -14 as one that exits with 1; only the log tells
  // more.
  cfg.program = tmp / "bin/missing.pl";
  EXPECT_EQ(tmpl_build_run(cfg, req, &doc), -14);
}

TEST_F(TmplBuild, DocumentNamesStayInTheTemporaryDirectory) {
  std::string doc;
  // Slashes and the space become underscores while dots stay, so this turns into "a_.._b_c". With
  // no slash left it is a single file name, and the ".." inside it cannot climb out of the
  // directory.
  req.dst = "a/../b c";
  ASSERT_EQ(tmpl_build_run(cfg, req, &doc), 0);
  EXPECT_TRUE(std::regex_match(doc, std::regex("^" + tmp.path() + "/tmp/template-\\d+-a_.._b_c-[A-Za-z0-9]{6}\\.xml$")))
      << doc;
  EXPECT_TRUE(exists(doc + ".stdout"));
  EXPECT_TRUE(exists(doc + ".stderr"));

  EXPECT_EQ(tmpl_build_dst_clean("ok-1.2_x"), "ok-1.2_x");
  // Replacement goes byte by byte: the accented letter is two bytes in UTF-8, and with the slash
  // and the newline that makes four underscores.
  EXPECT_EQ(tmpl_build_dst_clean("\xc3\xa9/\n"), "____");
  // Two builds in the same second get different documents.
  std::string a, b;
  // With the time fixed at 1000 and an empty dst, only the six-character suffix can tell the two
  // names apart. The empty dst shows as two hyphens in a row.
  ASSERT_EQ(tmpl_build_output(cfg.temp_dir, 1000, "", &a), 0);
  ASSERT_EQ(tmpl_build_output(cfg.temp_dir, 1000, "", &b), 0);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex(".*/template-1000--[A-Za-z0-9]{6}\\.xml$"))) << a;
  // A temporary directory that does not exist: no document, an error.
  EXPECT_EQ(tmpl_build_output(tmp / "nope", 1000, "x", &a), -2);
  // The run turns the missing directory into its general -14, where tmpl_build_output gave -2.
  EXPECT_EQ(tmpl_build_run(tmpl_build_config{cfg.program, cfg.config_lib, cfg.templates, tmp / "nope"}, req, &a), -14);
}

// A build that says nothing leaves only its document; output that holds
// something stays beside it, whether the build worked or not.
TEST_F(TmplBuild, EmptyOutputFilesAreRemoved) {
  struct Case {
    const char* script;
    int result;
    bool out_kept, err_kept;
  } cases[] = {
      {"#!/bin/sh\nexit 0\n", 0, false, false},
      {"#!/bin/sh\necho 'asset [x] not found, skipped' >&2\n", 0, false, true},
      {"#!/bin/sh\necho doc\nexit 1\n", -14, true, false},
      {"#!/bin/sh\nexit 2\n", -14, false, false},
  };
  for (const Case& c : cases) {
    // No chmod follows, so the mode from SetUp has to survive the rewrite; otherwise the script
    // could not be started and the cases that expect 0 would fail.
    put(cfg.program, c.script);
    std::string doc;
    EXPECT_EQ(tmpl_build_run(cfg, req, &doc), c.result) << c.script;
    // None of these scripts writes the document, so its presence shows that the build creates the
    // file itself and leaves it there after a failure too.
    EXPECT_TRUE(exists(doc)) << c.script;
    EXPECT_EQ(exists(doc + ".stdout"), c.out_kept) << c.script;
    EXPECT_EQ(exists(doc + ".stderr"), c.err_kept) << c.script;
  }
}

TEST(TmplBuildEnv, TempDirFromTheEnvironment) {
  const char* saved = getenv("TEMP");
  // The text is copied because changing the environment can invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  unsetenv("TEMP");
  EXPECT_EQ(tmpl_temp_dir(), "/tmp");
  setenv("TEMP", "/var/tmp", 1);
  EXPECT_EQ(tmpl_temp_dir(), "/var/tmp");
  // From here saved only tells whether TEMP was set, so an empty value and an unset variable are
  // each put back as they were.
  if (saved)
    setenv("TEMP", keep.c_str(), 1);
  else
    unsetenv("TEMP");
}

TEST_F(TmplBuild, VectorNeverPassesItsLimit) {
  // Nine fixed elements come first and each asset takes two, so the 602 assets alone would bring
  // the vector to 1213 elements.
  for (int i = 0; i < 600; i++) req.assets.push_back("asset" + std::to_string(i));
  std::string doc;
  ASSERT_EQ(tmpl_build_run(cfg, req, &doc), 0);
  std::vector<std::string> got = lines(read_file(doc + ".stdout"));
  EXPECT_EQ(got.size(), TMPL_BUILD_ARGV_MAX - 1);
  EXPECT_EQ(got[got.size() - 2], "--asset");  // whole pairs only; metas no longer fit

  // Long metas are cut on a character boundary.
  req.assets.clear();
  // "K=", 5000 letters and a two-byte character make 5004 bytes. Metas end the vector, so this
  // text is its last element.
  req.metas = {{"K", std::string(5000, 'x') + "\xc3\xa9"}};
  std::vector<std::string> v = tmpl_build_argv(cfg, req, "d.xml");
  EXPECT_EQ(v.back().size(), TMPL_BUILD_META_MAX);
}

TEST(TmplBuildRequest, DecodesAndShortensBadLists) {
  XrEnv env;
  XrValue assets(xmlrpc_array_new(env.get()));
  for (const char* a : {"a1", "a2"}) xr_array_append(env.get(), assets.get(), xmlrpc_string_new(env.get(), a));
  // The integer ends the list and is not just skipped: "after" is a good string but is dropped
  // with it, which leaves a1 and a2.
  xr_array_append(env.get(), assets.get(), xmlrpc_int_new(env.get(), 3));
  xr_array_append(env.get(), assets.get(), xmlrpc_string_new(env.get(), "after"));
  XrValue metas(xmlrpc_struct_new(env.get()));
  xr_struct_set_string(env.get(), metas.get(), "current.meta.TITLE", "Tom");
  // Metas follow the same rule: reading stops at this integer, so "later" is not taken.
  xr_struct_set_int(env.get(), metas.get(), "bad", 1);
  xr_struct_set_string(env.get(), metas.get(), "later", "x");
  XrValue params(xmlrpc_build_value(env.get(), "(ssiiAS)", "clip", "ck", 5, 29, assets.get(), metas.get()));
  ASSERT_FALSE(env.failed());

  tmpl_build_request req;
  StderrCapture err;
  ASSERT_EQ(tmpl_build_request_decode(env.get(), params.get(), &req), 0);
  err.restore();
  // A bad entry is logged and shortens its list, but its fault does not reach the caller's env.
  EXPECT_FALSE(env.failed());
  EXPECT_EQ(req.clip, "clip");
  EXPECT_EQ(req.dst, "ck");
  EXPECT_EQ(req.clip_in, 5);
  EXPECT_EQ(req.clip_out, 29);
  EXPECT_EQ(req.assets, (std::vector<std::string>{"a1", "a2"}));
  ASSERT_EQ(req.metas.size(), 1u);
  EXPECT_EQ(req.metas[0], (std::pair<std::string, std::string>{"current.meta.TITLE", "Tom"}));
  EXPECT_NE(err.text().find("ctl_method_LibTemplateBuild:2: failed to xmlrpc_decompose_value: "), std::string::npos);
  EXPECT_NE(err.text().find("ctl_method_LibTemplateBuild: failed to xmlrpc_read_string meta_v: "), std::string::npos);

  // Shapes that fail part-way, after texts were handed out.
  XrValue shapes[] = {
      XrValue(xmlrpc_build_value(env.get(), "(si)", "clip", 1)),
      XrValue(xmlrpc_build_value(env.get(), "(ssiiss)", "c", "d", 1, 2, "x", "y")),
      XrValue(xmlrpc_build_value(env.get(), "(ssiiA)", "c", "d", 1, 2, assets.get())),
  };
  ASSERT_FALSE(env.failed());
  for (const XrValue& wrong : shapes) {
    // A fault stays set in its env, so a shared one would let later shapes pass without being
    // checked.
    XrEnv e;
    EXPECT_EQ(tmpl_build_request_decode(e.get(), wrong.get(), &req), -1);
    EXPECT_TRUE(e.failed());
  }
}

TEST(TmplBuilderScript, PlacedBesideTheLibraryProgram) {
  std::string path = std::string(VANTREL_BUILD_DIR) + "/src/lib/" + TMPL_BUILDER_NAME;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask keeps the set-id and sticky bits, so the mode must be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(path).rfind("#!/usr/bin/perl\n", 0), 0u);
  EXPECT_EQ(tmpl_builder_path(), utils_exe_dir() + TMPL_BUILDER_NAME);
}

}  // namespace
