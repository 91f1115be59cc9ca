/*
 * Checks general helpers against real files, child processes and /proc entries: bounded strings,
 * path cleaning, directory and file work, starting programs, daemonizing and freeing a context.
 * Failures are expected as exact negative codes, so a changed code breaks a test. File tests work
 * in a TempDir of their own. Process tests call the runners directly or through the spawn wrapper,
 * and the child tells what it sees by its exit code, its output or a report file. A test that
 * changes a signal handler or mask puts the old one back for those that follow.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <random>
#include <sstream>

#include "instance.h"
#include "log.h"
#include "test_support.h"
#include "utils.h"

namespace {

TEST(Strings, BoundedCopyAndAppend) {
  char b[8];
  // The result is the length stored, 8 - 1 = 7, not the source length of 10 that the BSD strlcpy
  // returns.
  EXPECT_EQ(utils_strlcpy(b, "0123456789", sizeof b), 7u);
  EXPECT_STREQ(b, "0123456");
  EXPECT_EQ(utils_strlcat(b, "x", sizeof b), 7u);  // full: unchanged
  EXPECT_STREQ(b, "0123456");
  char c[8] = "ab";
  EXPECT_EQ(utils_strlcat(c, "cdefghij", sizeof c), 7u);
  EXPECT_STREQ(c, "abcdefg");
  char t[] = "a\tb\nc\rd";
  EXPECT_STREQ(utils_strip_tnr(t), "abcd");
}

// Dot segments are dropped, not resolved: "a/../b" gives "/a/b", not "/b". Quoting and markup
// characters must go first, since removing them can form a climb: "a/.<.>/b" becomes "a/../b" and
// only then "/a/b".
TEST(Paths, SanitizeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/../b", "/a/b"},
      {"x//y", "/x/y"},
      {"<a&b>", "/ab"},
      {"a/..\\/..\\/etc/x.mxf", "/a/etc/x.mxf"},
      {"a/.<.>/b", "/a/b"},
      {"x/..", "/x/"},
      {"..", "/"},
      {"/news/./clip.mxf", "/news/clip.mxf"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils_path_sanitize(std::string(c.in)), c.out) << c.in;
    // This overload returns a malloc'ed string that the caller frees.
    char* heap = utils_path_sanitize(c.in, nullptr);
    EXPECT_STREQ(heap, c.out);
    free(heap);
  }
}

TEST(Paths, SanitizeNeverLeavesAClimb) {
  // The fixed seed gives the same 20000 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  const char alphabet[] = "./\\\"<>&a";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) s += alphabet[rng() % (sizeof alphabet - 1)];
    std::string out = utils_path_sanitize(s);
    ASSERT_EQ(out[0], '/') << s;
    ASSERT_EQ(out.find("/../"), std::string::npos) << s << " -> " << out;
    ASSERT_EQ(out.find("/./"), std::string::npos) << s << " -> " << out;
    // A climb at the very end has no slash after it, so the search for "/../" would miss it.
    ASSERT_FALSE(out.size() >= 3 && out.compare(out.size() - 3, 3, "/..") == 0) << s << " -> " << out;
  }
}

TEST(Files, MkdirLoadAndSpace) {
  TempDir d;
  EXPECT_EQ(utils_mkdir_p(d / "a/b/c", 0755), 0);
  EXPECT_EQ(utils_mkdir_p(d / "a/b/c", 0755), 0);  // existing
  write_file(d / "f", "x");
  EXPECT_EQ(utils_mkdir_p(d / "f/sub", 0755), -ENOTDIR);
  EXPECT_EQ(utils_mkdir_p(d / "f", 0755), -ENOTDIR);
  EXPECT_EQ(utils_mkdir_p(std::string(), 0755), 0);

  char* buf = nullptr;
  int32_t len = -1;
  EXPECT_EQ(utils_load_file((d / "a").c_str(), &buf, &len), -2);
  write_file(d / "empty", "");
  ASSERT_EQ(utils_load_file((d / "empty").c_str(), &buf, &len), 0);
  EXPECT_EQ(len, 0);
  // A terminator follows the content and is not counted in len, so even an empty file yields a
  // buffer to free.
  EXPECT_EQ(buf[0], '\0');
  free(buf);
  write_file(d / "some", "hello");
  ASSERT_EQ(utils_load_file((d / "some").c_str(), &buf, &len), 0);
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(buf, "hello");
  free(buf);
  EXPECT_EQ(utils_load_file((d / "missing").c_str(), &buf, &len), -ENOENT);

  uint64_t fr = 0, total = 0;
  EXPECT_EQ(utils_fs_space(d.path().c_str(), &fr, &total), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(fr, total);
  EXPECT_EQ(utils_fs_space((d / "missing").c_str(), &fr, &total), -ENOENT);
}

TEST(Files, RemoveTreeNeverFollowsLinksAndHandlesDeepTrees) {
  TempDir d;
  std::string outside = d / "outside";
  utils_mkdir_p(outside, 0755);
  write_file(outside + "/keep", "k");
  std::string tree = d / "tree";
  utils_mkdir_p(tree + "/sub", 0755);
  write_file(tree + "/sub/f", "f");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  // Deeper than 4096 characters in all, built level by level.
  std::string part(100, 'd');
  // Each level is made relative to the descriptor of the one above, because a single path beyond
  // PATH_MAX would be refused. A level adds 101 characters, so reaching 5000 takes about 50 of
  // them.
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
  for (size_t len = tree.size(); len < 5000; len += part.size() + 1) {
    ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(fd);
  EXPECT_EQ(utils_rmdir_r(tree.c_str()), 0);
  struct stat st;
  // lstat, unlike stat, would also notice a dangling link left at the name.
  EXPECT_NE(lstat(tree.c_str(), &st), 0);
  EXPECT_EQ(read_file(outside + "/keep"), "k");
  EXPECT_EQ(utils_rmdir_r((d / "missing").c_str()), -ENOENT);
}

TEST(Files, FindNearExe) {
  char out[4096];
  std::string dir = utils_exe_dir();
  ASSERT_FALSE(dir.empty());
  TempDir d;  // nothing of this name exists beside the test binary
  // The null pointer ends the list of directories. When none holds the file, the name comes back
  // as it was given.
  EXPECT_STREQ(utils_find_near_exe(out, sizeof out, "no-such-preset.xyz", "presets", "../presets", nullptr),
               "no-such-preset.xyz");
  // The executable's own directory, named as ".", is found.
  std::string self = std::string(program_invocation_short_name);
  // "nothing" is tried first and misses. The expected text has no slash between dir and "./", so
  // utils_exe_dir must return its path with one at the end.
  EXPECT_EQ(std::string(utils_find_near_exe(out, sizeof out, self.c_str(), "nothing", ".", nullptr)),
            dir + "./" + self);
}

struct SpawnCase {
  std::vector<std::string> argv;
  int expected;
};

// The arguments are copied because argv needs writable char pointers. These point into store,
// which must stay unchanged until the call returns; args must hold at least the program name.
int spawn(const std::vector<std::string>& args, const char* out = nullptr, pid_t* child = nullptr) {
  std::vector<std::string> store(args);
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  return utils_spawn_wait(store[0].c_str(), child, argv.data(), nullptr, out, nullptr);
}

TEST(Processes, SpawnWaitResults) {
  // The codes tell the endings apart: -4 for a nonzero exit, whatever its number, -3 for death by
  // a signal, -2 for a program that was not found.
  const SpawnCase cases[] = {
      {{"sh", "-c", "exit 3"}, -4},
      {{"sh", "-c", "kill -9 $$"}, -3},
      {{"true"}, 0},
      {{"vantrel-no-such-program"}, -2},
  };
  for (const auto& c : cases) {
    // A value that is neither 0 nor a likely result shows that the runner itself cleared the pid
    // once the child was gone.
    pid_t child = 12345;
    EXPECT_EQ(spawn(c.argv, nullptr, &child), c.expected) << c.argv.back();
    if (c.expected != -2) {
      EXPECT_EQ(child, 0);
    }
  }
}

TEST(Processes, SpawnOutputHoldsOnlyTheChildsOutput) {
  TempDir d;
  std::string out = d / "out";
  // The old content is longer than the new output, so a file that was not truncated would show
  // leftover x's.
  write_file(out, std::string(100, 'x'));
  EXPECT_EQ(spawn({"sh", "-c", "printf abc"}, out.c_str()), 0);
  EXPECT_EQ(read_file(out), "abc");
  // The child gets an empty environment and default signal dispositions.
  EXPECT_EQ(spawn({"sh", "-c", "test -z \"$HOME\""}), 0);
}

// SIGCHLD is ignored by default and then interrupts nothing; a handler, even an empty one, is
// needed to get EINTR.
extern "C" void noop_handler(int) {}

TEST(Processes, SpawnIgnoresInterruptedWaits) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = noop_handler;  // no SA_RESTART: waits see EINTR
  sigaction(SIGCHLD, &sa, &old);
  EXPECT_EQ(spawn({"sh", "-c", "sleep 0.2; exit 3"}), -4);
  EXPECT_EQ(spawn({"true"}), 0);
  sigaction(SIGCHLD, &old, nullptr);
}

TEST(Processes, ExecWaitNeedsAFullPath) {
  char* argv[] = {const_cast<char*>("x"), nullptr};
  // A missing program gives -4 here, the code of a nonzero exit, where utils_spawn_wait gives -2.
  EXPECT_EQ(utils_exec_wait("/nonexistent/program", nullptr, argv, nullptr, nullptr, nullptr), -4);
  char* argv2[] = {const_cast<char*>("true"), nullptr};
  EXPECT_EQ(utils_exec_wait("/bin/true", nullptr, argv2, nullptr, nullptr, nullptr), 0);
}

TEST(Processes, ChildrenInheritOnlyTheStandardDescriptors) {
  // A descriptor left inheritable (as libraries open their sockets) must
  // still not reach the child, whichever runner starts it.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, so 200 would pass through execve unless the runner
  // closes it.
  ASSERT_EQ(dup2(fd, 200), 200);
  close(fd);
  // The shell replaces $$ with its own pid, so the child looks at its own descriptor table.
  const char* check = "test ! -e /proc/$$/fd/200";
  EXPECT_EQ(spawn({"sh", "-c", check}), 0);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(check), nullptr};
  EXPECT_EQ(utils_exec_wait("/bin/sh", nullptr, argv, nullptr, nullptr, nullptr), 0);
  close(200);
}

// Returns what follows the colon, with the leading tab kept, or an empty string when no line has
// this key.
std::string proc_status_line(pid_t pid, const std::string& key) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

TEST(Processes, ChildStartReturnsOnceTheChildRunsItsProgram) {
  // The caller's own state stays as it was: its mask, its errno.
  sigset_t mask, before, after;
  sigemptyset(&mask);
  // With SIGUSR2 blocked in the caller, an empty mask in the child proves that it was reset and
  // not inherited.
  sigaddset(&mask, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &mask, &before), 0);
  errno = EDOM;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  utils_child_setup setup;
  setup.program = "/bin/sleep";
  setup.argv = argv;
  setup.new_session = true;
  setup.chdir_to = "/";
  pid_t pid = utils_child_start(setup);
  EXPECT_EQ(errno, EDOM);
  ASSERT_GT(pid, 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_TRUE(sigismember(&after, SIGUSR2));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Back here only once the child has called execve: it is the program
  // already, in its own session, with nothing blocked.
  char exe[PATH_MAX] = "", target[PATH_MAX] = "";
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it. realpath is
  // needed below because /proc shows the resolved file, while /bin/sleep may be reached through a
  // link.
  ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  ASSERT_NE(realpath("/bin/sleep", target), nullptr);
  EXPECT_STREQ(exe, target);
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(proc_status_line(pid, "SigBlk"), "\t0000000000000000");
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  // A program that cannot run ends the child with 128.
  setup.program = "/nonexistent/program";
  // The start still returns a pid when the program cannot run; the caller learns of it only by
  // waiting.
  pid = utils_child_start(setup);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128);
}

TEST(Processes, DaemonizeDetaches) {
  TempDir d;
  std::string report = d / "report";
  // Forking first lets utils_daemonize end and detach a copy, not the test program.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int r = utils_daemonize();  // the parent of this call exits 0 at once
    char cwd[256] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    char fd0[256] = "", fd1[256] = "", fd2[256] = "";
    readlink("/proc/self/fd/0", fd0, sizeof fd0 - 1);
    readlink("/proc/self/fd/1", fd1, sizeof fd1 - 1);
    readlink("/proc/self/fd/2", fd2, sizeof fd2 - 1);
    std::string text = std::to_string(r) + " " + std::to_string(getsid(0) == getpid()) + " " + cwd + " " + fd0 +
                       " " + fd1 + " " + fd2 + "\n";
    write_file(report + ".tmp", text);
    // The rename shows the report whole, so the polling parent never reads half a line.
    rename((report + ".tmp").c_str(), report.c_str());
    // _exit runs no destructors, so this copy of the TempDir does not clean up a directory the
    // parent still uses.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The daemon is no child of this process and cannot be waited for, so the report is polled for
  // up to 500 * 10 ms = 5 seconds.
  for (int i = 0; i < 500 && read_file(report).empty(); ++i) usleep(10000);
  EXPECT_EQ(read_file(report), "0 1 / /dev/null /dev/null /dev/null\n");
}

struct rec : service_instance_base {
  int x = 1;
};

TEST(Instance, CtxFreeTwiceAndNull) {
  rec* r = new rec();
  EXPECT_EQ(utils_ctx_free(&r), 0);
  EXPECT_EQ(r, nullptr);
  // The first call set r to null, which gives -12; a null address of the pointer itself gives -22.
  EXPECT_EQ(utils_ctx_free(&r), -12);
  EXPECT_EQ(utils_ctx_free<rec>(nullptr), -22);
}

}  // namespace
