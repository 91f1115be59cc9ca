/*
 * Runs an option parser over small argument lists and option files and checks what comes out. The
 * parse() helper builds a new parser for each call, runs it with stderr captured, and returns the
 * callback's records, the status and the error text together. Values from the command line and
 * from files named as bare arguments reach the same callback. A failure on the command line
 * becomes the result, while one inside a file ends that file alone. The last two tests bypass the
 * helper and call opts_from_file and parse_vector themselves.
 */
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "opts.h"
#include "test_support.h"

namespace {

// Each code goes into an option row below, comes back as the first argument of on_option, and is
// the key in Parsed::seen.
enum { PORT = 1, NAME = 2, FLAG = 3 };

// A parser like a service's: --port required, --name, --flag.
struct Parsed {
  common_opts common;
  // Values by option code in order of arrival, so repeats can be counted. Indexing with [] adds an
  // empty entry, which is why absence is tested with count().
  std::map<int, std::vector<std::string>> seen;
  std::string last_file;
  int result = 0;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  OptionParser op("VantrelTest", "v1", &p.common);
  op.add({"port", OPT_VALUE, PORT, "  --port=<port>  XMLRPC service port"});
  op.add({"name", OPT_VALUE, NAME, ""});
  op.add({"flag", OPT_NONE, FLAG, ""});
  op.add_common_rows();
  // --name=bad fails the way a program's malformed value does, with a
  // positive status of its own.
  op.on_option = [&p](int code, const char* v) {
    // The value may be null, and a std::string must not be built from null, so it is recorded as
    // empty. A value that is then refused is already in the list.
    p.seen[code].push_back(v ? v : "");
    return code == NAME && v && std::string(v) == "bad" ? 1 : 0;
  };
  // An empty string means nothing is missing; otherwise the returned name goes into the error
  // message. A port read from a file counts too, because the callback fills the same map.
  op.first_missing = [&p]() { return p.seen.count(PORT) ? std::string() : std::string("--port"); };
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so the program name has to be inserted before
  // this loop: a later insert could move the strings.
  for (auto& s : args) argv.push_back(s.data());
  StderrCapture cap;
  p.result = op.parse(static_cast<int>(argv.size()), argv.data());
  cap.restore();
  p.err = cap.text();
  p.last_file = op.last_options_file();
  return p;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test must come first. With a 2-character s and a 3-character tail the unsigned
  // subtraction would wrap round, and compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Options, CommandLineErrors) {
  auto missing = parse({"--name=x"});
  // A missing required argument gives -22, whereas an unknown option, a help request or a missing
  // value gives -1.
  EXPECT_EQ(missing.result, -22);
  EXPECT_TRUE(ends_with(missing.err, "ERROR: argument '--port' required\n")) << missing.err;

  auto bogus = parse({"--port=1", "--bogus"});
  EXPECT_EQ(bogus.result, -1);
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with the error line.
  EXPECT_EQ(bogus.err.rfind("ERROR: Incorrect argument! [--bogus]\n", 0), 0u) << bogus.err;
  EXPECT_NE(bogus.err.find("Usage:"), std::string::npos);

  EXPECT_EQ(parse({"-h"}).result, -1);
  EXPECT_EQ(parse({"--help"}).result, -1);
  EXPECT_EQ(parse({"--port"}).result, -1);  // value missing
}

TEST(Options, CommonOptionsAreFilled) {
  auto p = parse({"--port=9", "--log-file-name=/tmp/x.log", "--log-rotate-interval=60", "--demonize",
                  "--debug", "--debug", "--cpu-affinity=3"});
  ASSERT_EQ(p.result, 0) << p.err;
  EXPECT_EQ(p.common.log_file_name, "/tmp/x.log");
  EXPECT_EQ(p.common.log_rotate_interval, 60);
  EXPECT_TRUE(p.common.detach());
  // The option adds up: given twice, it leaves 2.
  EXPECT_EQ(p.common.debug, 2);
  EXPECT_EQ(p.common.cpu_affinity, 3);
  // The port is present here, so the -22 comes from the interval that is not a number.
  EXPECT_EQ(parse({"--port=9", "--log-rotate-interval=soon"}).result, -22);
}

TEST(Options, FilesAreTrimmedAndSkipComments) {
  TempDir d;
  std::string f = d / "opts";
  // Covers a CRLF ending, an indented comment, an empty line, tabs and blanks around an option,
  // and an option commented out.
  write_file(f, "--name=a\r\n # c\n\n\t--port=77  \n#--flag\n");
  auto p = parse({f});
  ASSERT_EQ(p.result, 0) << p.err;
  EXPECT_EQ(p.seen[PORT], std::vector<std::string>{"77"});
  EXPECT_EQ(p.seen[NAME], std::vector<std::string>{"a"});
  EXPECT_EQ(p.seen.count(FLAG), 0u);
  EXPECT_EQ(p.last_file, f);

  // One argument per line: a bare option line takes the next line as its value.
  write_file(f, "--port\n78\n");
  EXPECT_EQ(parse({f}).seen[PORT], std::vector<std::string>{"78"});
}

TEST(Options, FileNamedBeforeOptionsIsStillRead) {
  TempDir d;
  std::string f = d / "opts";
  write_file(f, "--name=fromfile\n");
  auto p = parse({f, "--port=3", "--flag"});
  ASSERT_EQ(p.result, 0) << p.err;
  EXPECT_EQ(p.seen[NAME], std::vector<std::string>{"fromfile"});
  EXPECT_EQ(p.last_file, f);
}

TEST(Options, MissingFileIsReportedAndParsingGoesOn) {
  TempDir d;
  std::string good = d / "good";
  write_file(good, "--port=5\n");
  std::string missing = d / "missing";
  auto p = parse({missing, good});
  EXPECT_EQ(p.result, 0);
  EXPECT_NE(p.err.find("opts_from_file: failed to open [" + missing + "]\n"), std::string::npos);
  EXPECT_EQ(p.last_file, good);
}

TEST(Options, EachFileReadOnceAndRequiredMaySpanFiles) {
  TempDir d;
  std::string a = d / "a", b = d / "b";
  // If a were read again at each mention, it would name itself without end and --name would be
  // recorded more than once.
  write_file(a, "--name=first\n" + a + "\n" + b + "\n");  // names itself and b
  write_file(b, "--port=6\n" + a + "\n");
  auto p = parse({a, b});
  ASSERT_EQ(p.result, 0) << p.err;
  EXPECT_EQ(p.seen[NAME].size(), 1u);
  EXPECT_EQ(p.seen[PORT], std::vector<std::string>{"6"});
}

TEST(Options, HelpInAFileFailsThatFileOnly) {
  TempDir d;
  std::string a = d / "a", b = d / "b";
  write_file(a, "-h\n");
  write_file(b, "--port=1\n");
  // The same -h on the command line gives -1. Here it ends only file a, and b still supplies the
  // required port.
  auto p = parse({a, b});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.last_file, b);
}

TEST(Options, CallbackFailureEndsTheCommandLineWithItsStatusButOnlyItsFile) {
  EXPECT_EQ(parse({"--port=1", "--name=bad", "--flag"}).result, 1);
  TempDir d;
  std::string a = d / "a", b = d / "b";
  write_file(a, "--name=bad\n--flag\n");
  write_file(b, "--port=1\n");
  auto p = parse({a, b});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.seen.count(FLAG), 0u);  // the rest of that file is skipped
  EXPECT_EQ(p.last_file, b);
}

TEST(Options, ManyAndLongLinesAreReadWhole) {
  TempDir d;
  std::string f = d / "big";
  std::string text = "--port=1\n";
  for (int i = 0; i < 5000; ++i) text += "--name=n" + std::to_string(i) + "\n";
  std::string long_value(10000, 'v');
  text += "--name=" + long_value + "\n";
  write_file(f, text);
  auto p = parse({f});
  ASSERT_EQ(p.result, 0);
  // 5000 numbered names plus the long one make 5001. Numbering starts at 0, so index 4999 holds
  // n4999.
  ASSERT_EQ(p.seen[NAME].size(), 5001u);
  EXPECT_EQ(p.seen[NAME][4999], "n4999");
  EXPECT_EQ(p.seen[NAME].back(), long_value);
}

TEST(Options, FileWithOnlyCommentsCallsNoParser) {
  TempDir d;
  std::string f = d / "c";
  write_file(f, "# only\n\n   \n");
  common_opts common;
  OptionParser op("x", "v", &common);
  bool called = false;
  op.on_option = [&](int, const char*) {
    called = true;
    return 0;
  };
  EXPECT_EQ(opts_from_file(f.c_str(), &op), 0);
  EXPECT_FALSE(called);
  StderrCapture cap;
  EXPECT_EQ(opts_from_file((d / "nope").c_str(), &op), 1);
}

TEST(Options, PassStartHookRunsForTheCommandLineAndEachFile) {
  // A program that resets its port at every pass serves on the default when
  // the last file read names no port, whatever the command line said.
  TempDir d;
  std::string f = d / "f.conf", g = d / "g.conf";
  write_file(f, "--name=x\n");
  write_file(g, "--port=7\n");
  // The command line is one pass and each file adds one. For {g, f}, g sets 7, then the pass for f
  // resets the port to 32001 and f names none, so 32001 stays after 3 passes.
  for (const auto& [files, want_port, want_passes] :
       std::vector<std::tuple<std::vector<std::string>, long long, int>>{
           {{f}, 32001, 2}, {{g}, 7, 2}, {{g, f}, 32001, 3}, {{}, 33000, 1}}) {
    common_opts common;
    OptionParser op("x", "v", &common);
    op.add({"port", OPT_VALUE, PORT, ""});
    op.add({"name", OPT_VALUE, NAME, ""});
    long long port = 0;
    int passes = 0;
    op.on_pass_start = [&] {
      ++passes;
      port = 32001;
    };
    op.on_option = [&](int code, const char* v) {
      if (code == PORT) opts_to_ll(v, &port);
      return 0;
    };
    std::vector<std::string> args{"x", "--port=33000"};
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(op.parse_vector(args), 0);
    EXPECT_EQ(port, want_port) << files.size();
    EXPECT_EQ(passes, want_passes);
  }
}

}  // namespace
