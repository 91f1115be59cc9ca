// The supervisor's app model without processes: the type table, options and
// options files, the rewritten options file, what a start runs, and the
// output windows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "test_support.h"
#include "watchdog.h"
#include "watchdog_launch.h"
#include "watchdog_opts.h"
#include "watchdog_types.h"

namespace {

// Calls the supervisor's option parser, options file writer, launch planner and output window
// directly, without starting a supervised program. A Parsed holds one parser run: its constructor
// creates an instance, feeds it the arguments and keeps both the result and what was printed to
// stderr. Tests then read the instance's app list, or point the instance at a file, save it and
// parse that file with a second Parsed. The launch tests skip the parser and build their apps by
// hand.
struct Parsed {
  instance* in = nullptr;
  int r = 0;
  std::string err;
  explicit Parsed(std::vector<std::string> args) {
    instance_new(&in);
    args.insert(args.begin(), "VantrelWatchdog");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    StderrCapture cap;
    r = opts_parse(in, static_cast<int>(args.size()), argv.data());
    cap.restore();
    err = cap.text();
  }
  ~Parsed() { instance_free(&in); }
};

TEST(WatchdogTypes, TableLookupAndElementPorts) {
  EXPECT_EQ(instance_apps_lookup("filetranscoder"), 1);
  EXPECT_EQ(instance_apps_lookup("box1"), 10);
  EXPECT_EQ(instance_apps_lookup("script"), WATCHDOG_TYPE_SCRIPT);
  EXPECT_EQ(instance_apps_lookup("elem_io_mp3_out"), 46);
  EXPECT_EQ(instance_apps_lookup("none"), 0);  // callers refuse anything below 1
  // Names are matched with their case, so IO is unknown although io exists. Unknown names give -2,
  // while none is found at 0.
  EXPECT_EQ(instance_apps_lookup("IO"), -2);
  EXPECT_EQ(instance_apps_lookup(""), -2);
  EXPECT_STREQ(watchdog_types[instance_apps_lookup("libadapter")].executable, "VantrelLibAdapter");

  // The first port line wins, 36555 over the later 1, and --port=0 gives 36001. elem_flash reads
  // --xmlrpc-port instead, so --port=7 leaves it at 0, and elem_clock and io give -1 although a
  // port line is present.
  struct {
    const char* type;
    std::vector<std::string> raw;
    int port;
  } cases[] = {
      {"elem_mixer", {"--port=0"}, 36001},
      {"elem_mixer", {"--x=1", "--port=36555", "--port=1"}, 36555},
      {"elem_flash", {"--port=7"}, 0},
      {"elem_flash", {"--xmlrpc-port=7"}, 7},
      {"elem_abmix", {}, 32001},
      {"elem_clock", {"--port=5"}, -1},
      {"io", {"--port=5"}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog_element_port(instance_apps_lookup(c.type), c.raw), c.port) << c.type;
  }
}

TEST(WatchdogOpts, PerAppOptionsFollowTheLastApp) {
  // --io starts an app and what follows belongs to it until the next one, so everything from
  // --respawn to --thumb lands on the second.
  Parsed p({"--io=/c/1", "--alias=first", "--io=/c/2", "--respawn=1", "--env=A=1", "--raw=--port=1",
            "--raw=", "--numa-bind=0", "--bin-path=/opt/bin", "--thumb=t"});
  ASSERT_EQ(p.r, 0);
  ASSERT_EQ(p.in->apps.size(), 2u);
  const watchdog_app& a = *p.in->apps[0];
  const watchdog_app& b = *p.in->apps[1];
  EXPECT_EQ(a.type, 4);
  EXPECT_EQ(a.config, "/c/1");
  EXPECT_EQ(a.alias, "first");
  EXPECT_EQ(a.f_respawn, 0);
  EXPECT_EQ(b.config, "/c/2");
  EXPECT_EQ(b.alias, "");
  EXPECT_EQ(b.f_respawn, 1);
  // The value runs from the first equals sign to the end, so a further one stays part of it.
  EXPECT_EQ(b.env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(b.raw, std::vector<std::string>{"--port=1"});
  EXPECT_EQ(b.numa_bind, "0");
  EXPECT_EQ(b.bin_path, "/opt/bin");
  EXPECT_EQ(b.thumb, "t");
  EXPECT_NE(a.handle, b.handle);
}

TEST(WatchdogOpts, AppOptionWithoutAppIsReportedAndSkipped) {
  Parsed p({"--alias=x", "--raw=--y", "--lib=/c"});
  // The two early options are lost, not kept for the app that comes later, and the parse still
  // succeeds.
  EXPECT_EQ(p.r, 0);
  EXPECT_EQ(p.err, "Error! No app defined\nError! No app defined\n");
  ASSERT_EQ(p.in->apps.size(), 1u);
  EXPECT_EQ(p.in->apps[0]->alias, "");
}

TEST(WatchdogOpts, EachFileStartsFromTheDefaults) {
  TempDir d;
  write_file(d / "conf", "# no port here\n--instance-name=studio\n  --lib=/l  \n");
  {
    Parsed p({"--port=9100", "--log-file-name=/x.log", "--log-rotate-interval=5", d / "conf"});
    ASSERT_EQ(p.r, 0);
    // Reading the file puts the settings back to their defaults first, so 9100 from the command
    // line gives way to 9000 although the file names no port.
    EXPECT_EQ(p.in->port, 9000u);
    EXPECT_EQ(p.in->log_file_name, "VantrelWatchdog.log");
    EXPECT_EQ(p.in->log_rotate_interval, 86400);
    EXPECT_EQ(p.in->instance_name, "studio");
    EXPECT_EQ(p.in->options_file, d / "conf");
    ASSERT_EQ(p.in->apps.size(), 1u);
    // Blanks on both sides of the line are stripped; left in, they would end up in the config path
    // or hide the option.
    EXPECT_EQ(p.in->apps[0]->config, "/l");
  }
  {
    Parsed p({"--port=9100"});
    EXPECT_EQ(p.in->port, 9100u);
    EXPECT_EQ(p.in->options_file, "");
  }
  {
    // An unopenable file is skipped and not remembered.
    Parsed p({d / "missing", d / "conf"});
    EXPECT_EQ(p.r, 0);
    EXPECT_NE(p.err.find("opts_from_file: failed to open [" + d / "missing" + "]"), std::string::npos);
    EXPECT_EQ(p.in->options_file, d / "conf");
  }
  {
    Parsed p({d / "missing"});
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(p.in->options_file, "");
  }
}

TEST(WatchdogOpts, HelpUnknownAndPortZero) {
  Parsed help({"-h"});
  EXPECT_EQ(help.r, -1);
  EXPECT_EQ(help.err.rfind("VantrelWatchdog-v1.1-188-gcff2e5e\n", 0), 0u);
  EXPECT_NE(help.err.find("--port"), std::string::npos);
  Parsed unknown({"--nope=1"});
  EXPECT_EQ(unknown.r, -1);
  EXPECT_EQ(unknown.err.rfind("ERROR: Incorrect argument! [--nope=1]\n", 0), 0u);
  Parsed zero({"--port=0"});
  EXPECT_EQ(zero.r, -22);
  EXPECT_EQ(zero.err, "ERROR: argument '--port' required\n");
}

TEST(WatchdogConf, RewriteIsWholeOwnerOnlyAndKeepsABackup) {
  TempDir d;
  const std::string conf = d / "conf";
  write_file(conf, "old\n");
  struct stat old_st;
  ASSERT_EQ(stat(conf.c_str(), &old_st), 0);
  Parsed p({"--port=9200", "--log-file-name=/l/wd.log", "--debug", "--debug", "--demonize", "--nodemonize",
            "--web-auth-secret=s3", "--instance-name=n", "--elem_mixer=m", "--alias=mx", "--thumb=t",
            "--bin-path=/b", "--numa-bind=0,1", "--respawn=1", "--autorun=1", "--env=E=1", "--env=F=2",
            "--raw=--port=36555", "--raw=# note", "--script=", "--alias=s"});
  ASSERT_EQ(p.r, 0);
  p.in->options_file = conf;
  watchdog_app* none = instance_app_append(p.in, 0, "x");  // an app whose type was never set
  ASSERT_NE(none, nullptr);
  // With no umask the file gets exactly the mode the writer asks for, so 0600 below cannot be owed
  // to the caller's mask. The mask is put back before the first check that can leave the test.
  mode_t mask = umask(0);
  int r = watchdog_save_conf(p.in);
  umask(mask);
  ASSERT_EQ(r, 0);
  // The order is the writer's own, not that of the arguments. A blank line opens each app, the app
  // of type 0 is left out, the repeated --debug is written once, and the rotate interval appears
  // although it was not given.
  EXPECT_EQ(read_file(conf),
            "--demonize\n--debug\n--instance-name=n\n--port=9200\n--log-file-name=/l/wd.log\n"
            "--log-rotate-interval=86400\n--web-auth-secret=s3\n"
            "\n--elem_mixer=m\n--alias=mx\n--thumb=t\n--bin-path=/b\n--numa-bind=0,1\n--respawn=1\n--autorun=1\n"
            "--env=E=1\n--env=F=2\n--raw=--port=36555\n--raw=# note\n"
            "\n--script=\n--alias=s\n");
  struct stat st;
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The backup is the old file itself, under "<path>-<sec>.<usec>".
  std::string listing;
  run_program({"ls", d.path()}, &listing);
  // The backup's name holds the time, so it is found by its prefix; the new file is plain conf and
  // cannot match with the dash.
  size_t at = listing.find("conf-");
  ASSERT_NE(at, std::string::npos) << listing;
  std::string backup = d / listing.substr(at, listing.find('\n', at) - at);
  struct stat bst;
  ASSERT_EQ(stat(backup.c_str(), &bst), 0);
  EXPECT_EQ(bst.st_ino, old_st.st_ino);
  EXPECT_EQ(read_file(backup), "old\n");

  // The written file parses back to the same apps.
  Parsed again({conf});
  ASSERT_EQ(again.r, 0);
  ASSERT_EQ(again.in->apps.size(), 2u);
  // The raw line "# note" survives because the file holds it behind --raw=, so the parser does not
  // take it for a comment.
  EXPECT_EQ(again.in->apps[0]->raw, (std::vector<std::string>{"--port=36555", "# note"}));
  EXPECT_EQ(again.in->web_auth_secret, "s3");

  // A file that cannot be written: an error, and nothing claimed.
  p.in->options_file = d / "no/such/dir/conf";
  EXPECT_EQ(watchdog_save_conf(p.in), -ENOENT);
}

TEST(WatchdogLaunch, ArgumentsEnvironmentAndPerStartFile) {
  auto app_of = [](const char* type, const char* alias, std::vector<std::string> raw) {
    watchdog_app a;
    a.type = instance_apps_lookup(type);
    a.alias = alias;
    a.raw = std::move(raw);
    return a;
  };
  const std::vector<std::string> captured{"VANTREL_ELEMENTS_DEVICE=1"};
  {
    watchdog_app a = app_of("io", "io1", {"--port=8123"});
    a.config = "/cfg";
    a.bin_path = "/opt";
    a.env = {"A=1", "#B=2", "C=3"};
    watchdog_launch l = watchdog_launch_plan(a, "/self", captured);
    EXPECT_EQ(l.executable, "/opt/VantrelIO");
    // The alias becomes argument 0 and the config comes last. The per-start file is not named
    // here; the plan carries its text alone.
    EXPECT_EQ(l.argv, (std::vector<std::string>{"io1", "--nodemonize", "/cfg"}));
    EXPECT_TRUE(l.wants_file);
    // Raw lines come first, then default lines built from the alias io1.
    EXPECT_EQ(l.file_text, "--port=8123\n--log-file-name=/Vantrel/logs/io1/log\n--settings=/Vantrel/runtime/io1\n");
    // The app's own entries precede the captured ones, and an entry starting with # is left out.
    EXPECT_EQ(l.envp, (std::vector<std::string>{"A=1", "C=3", "VANTREL_ELEMENTS_DEVICE=1"}));
  }
  struct {
    watchdog_app app;
    std::string exe;
    std::vector<std::string> argv;
    bool file;
    std::string text;
  } cases[] = {
      // No raw lines: no file, so none of the default paths.
      {app_of("io", "io2", {}), "/self/VantrelIO", {"io2", "--nodemonize"}, false, ""},
      // A raw line that gives the log file keeps its own.
      {app_of("lib", "l", {"--log-file-name=/x", "# c"}),
       "/self/VantrelLib",
       {"l", "--nodemonize"},
       true,
       "--log-file-name=/x\n# c\n"},
      // Empty alias: raw lines only, argument 0 is the executable.
      {app_of("elem_flash", "", {"--a"}), "/self/VantrelElementsFlash", {"/self/VantrelElementsFlash", "--nodemonize"},
       true, "--a\n"},
      {app_of("elem_flash", "f", {"--a"}),
       "/self/VantrelElementsFlash",
       {"f", "--nodemonize"},
       true,
       "--a\n--log-file-name=/Vantrel/logs/f/log\n--matrix=/Vantrel/runtime/matrix0\n--Local=/Vantrel/runtime/f\n"
       "--Root=file:///Vantrel/flash\n--crossdomain=http://127.0.0.1/crossdomain.xml\n"},
      {app_of("filetransfer", "ft", {"--x"}), "/self/VantrelFileTransfer", {"ft", "--nodemonize"}, true,
       "--x\n--log-file-name=/Vantrel/logs/ft/log\n--db=/Vantrel/runtime/ft.db\n"},
      {app_of("sched", "s", {"--x"}), "/self/VantrelSched", {"s", "--nodemonize"}, true,
       "--x\n--log-file-name=/Vantrel/logs/s/log\n--state-save=/Vantrel/runtime/s\n"},
      // A script runs bin_path itself with the raw lines that are no comments.
      {app_of("script", "sl", {"300", "#x", "-v"}), "/self", {"sl", "300", "-v"}, false, ""},
      {app_of("gpi", "g", {}), "/self/", {"g", "--nodemonize"}, false, ""},
  };
  for (auto& c : cases) {
    watchdog_launch l = watchdog_launch_plan(c.app, "/self", {});
    EXPECT_EQ(l.executable, c.exe) << c.exe;
    EXPECT_EQ(l.argv, c.argv) << c.exe;
    EXPECT_EQ(l.wants_file, c.file) << c.exe;
    EXPECT_EQ(l.file_text, c.text) << c.exe;
    EXPECT_TRUE(l.envp.empty());
  }
  // A script takes at most 63 arguments after its name.
  std::vector<std::string> many;
  // Seventy lines are offered and a0 to a62 are taken: 63 arguments plus the name make 64, and the
  // rest are dropped.
  for (int i = 0; i < 70; ++i) many.push_back("a" + std::to_string(i));
  watchdog_app s = app_of("script", "", many);
  s.bin_path = "/bin/echo";
  watchdog_launch l = watchdog_launch_plan(s, "/self", {});
  ASSERT_EQ(l.argv.size(), 64u);
  EXPECT_EQ(l.argv[0], "/bin/echo");
  EXPECT_EQ(l.argv[63], "a62");
}

TEST(WatchdogLaunch, PerStartFilesArePrivateAndNew) {
  TempDir d;
  ASSERT_EQ(setenv("TMPDIR", d.path().c_str(), 1), 0);
  mode_t mask = umask(0);
  std::string dir = watchdog_start_dir_create();
  std::string f1 = watchdog_start_file_write(dir, "--a\n");
  std::string f2 = watchdog_start_file_write(dir, "--b\n");
  // The mask and TMPDIR are dealt with before the checks, since a failing ASSERT leaves the
  // function at once.
  umask(mask);
  unsetenv("TMPDIR");
  std::string pid = std::to_string(getpid());
  ASSERT_EQ(dir.rfind(d / ("watchdog-" + pid + "-"), 0), 0u) << dir;
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_FALSE(f1.empty());
  ASSERT_FALSE(f2.empty());
  EXPECT_NE(f1, f2);
  EXPECT_EQ(f1.rfind(dir + "/watchdog-" + pid + "-", 0), 0u);
  EXPECT_EQ(f1.substr(f1.size() - 5), ".conf");
  EXPECT_EQ(read_file(f1), "--a\n");
  ASSERT_EQ(stat(f2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(watchdog_start_file_write(d / "gone", "--c\n"), "");
}

TEST(WatchdogOutput, WindowKeepsTheLastBytesInAnyChunking) {
  std::string all;
  // 251 does not divide the window's 32768 bytes (the remainder is 138), so data one whole window
  // out of place would not compare equal.
  for (int i = 0; i < 100000; ++i) all += static_cast<char>(i % 251);
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    output_window w;
    size_t pos = 0;
    while (pos < all.size()) {
      // At least 1, or the loop would stand still, and at most what is left. The third round
      // allows up to 70000, so one chunk can exceed the whole window.
      size_t n = std::min(all.size() - pos, static_cast<size_t>(rng() % (round == 2 ? 70000 : 5000)) + 1);
      w.append(all.data() + pos, n);
      pos += n;
    }
    EXPECT_EQ(w.tail(), 100000);
    // Both offsets count from the first byte ever appended: the oldest byte kept is at 100000 -
    // 32768 = 67232.
    EXPECT_EQ(w.head(), 100000 - 32768);
    std::string got;
    int64_t off = 0;  // below head: clamped
    for (;;) {
      int64_t before = off;
      std::string part = w.read(&off, 1024);
      if (part.empty()) break;
      EXPECT_LE(part.size(), 1024u);
      // An offset below the head is moved up to it and then on by the bytes returned, so a full
      // first read ends at 67232 + 1024 = 68256.
      EXPECT_EQ(off, std::max<int64_t>(before, w.head()) + static_cast<int64_t>(part.size()));
      got += part;
    }
    EXPECT_EQ(got, all.substr(all.size() - 32768));
    off = 1000000000;
    // Past the end nothing is read and the offset is pulled back to the tail, so a reader can go
    // on from there.
    EXPECT_EQ(w.read(&off, 1024), "");
    EXPECT_EQ(off, w.tail());
  }
  output_window empty;
  int64_t off = 5;
  EXPECT_EQ(empty.read(&off, 1024), "");
  EXPECT_EQ(off, 0);
}

}  // namespace
