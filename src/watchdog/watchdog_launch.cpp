/*
 * Turns an app's settings into what one start runs, and manages the private directory and files
 * that such a start may need. The plan is computed without touching the file system; the forker
 * then writes the planned options text to a file and adds its path to the arguments. Files go into
 * a directory whose name carries the supervisor's pid, and the sweep uses that pid to recognise
 * directories whose owner is gone.
 */
#include "watchdog_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "utils.h"
#include "watchdog_types.h"

namespace {

// Compared with argv.size(), which already counts argv[0], so a script gets its name plus at most
// 63 arguments.
constexpr size_t kScriptArgsMax = 63;

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// Shared by all forker threads; the atomic step gives simultaneous starts different file names.
std::atomic<int> g_start_seq{0};

}  // namespace

watchdog_launch watchdog_launch_plan(const watchdog_app& app, const std::string& self_dir,
                                     const std::vector<std::string>& captured_env) {
  watchdog_launch l;
  const bool script = app.type == WATCHDOG_TYPE_SCRIPT;
  // For a script bin_path is the program itself, for other types the directory that holds it:
  // "/opt/x" becomes "/opt/x/" plus the name from the type table.
  l.executable = app.bin_path.empty() ? self_dir : app.bin_path;
  if (!script) l.executable += std::string("/") + (app.type >= 0 && app.type < WATCHDOG_TYPES ? watchdog_types[app.type].executable : "");
  l.argv.push_back(app.alias.empty() ? l.executable : app.alias);
  if (script) {
    for (const auto& r : app.raw) {
      if (l.argv.size() > kScriptArgsMax) break;
      if (!starts_with(r, "#")) l.argv.push_back(r);
    }
  } else {
    l.argv.push_back("--nodemonize");
    if (!app.config.empty()) l.argv.push_back(app.config);
    if (!app.raw.empty()) {
      l.wants_file = true;
      unsigned given = 0;
      for (const auto& r : app.raw) {
        l.file_text += r + "\n";
        for (int bit = 0; bit < 8; ++bit) {
          // Records which default options the raw lines already set, so that the defaults below do
          // not repeat them.
          if (starts_with(r, app_default_opts[bit].prefix)) given |= 1u << bit;
        }
      }
      // Default paths are named after the alias, so only an app with one
      // gets them.
      if (!app.alias.empty()) {
        unsigned mask = app.type >= 0 && app.type < WATCHDOG_TYPES ? watchdog_types[app.type].mask : 0;
        for (int bit = 0; bit < 8; ++bit) {
          // A default is added only if the type supports it and no raw line gave it. With mask 5
          // (bits 0 and 2) and given 1 (bit 0), only the line for bit 2 is written.
          if ((mask & (1u << bit)) && !(given & (1u << bit))) l.file_text += watchdog_default_line(bit, app.alias) + "\n";
        }
      }
    }
  }
  for (const auto& e : app.env) {
    // Entries starting with "#" are skipped and do not use up the limit.
    if (l.envp.size() >= WATCHDOG_ENV_MAX) break;
    if (!starts_with(e, "#")) l.envp.push_back(e);
  }
  // Captured variables have their own limit and come after the app's. Duplicates are kept, so a
  // lookup that takes the first match, as glibc's getenv does, finds the app's value.
  for (size_t i = 0; i < captured_env.size() && i < WATCHDOG_CAPTURED_MAX; ++i) l.envp.push_back(captured_env[i]);
  return l;
}

namespace {

std::string start_dir_base() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

// The pid of a "watchdog-<pid>-XXXXXX" name, or 0 for any other name.
int start_dir_pid(const char* name) {
  const char* p = name;
  if (strncmp(p, "watchdog-", 9) != 0) return 0;
  p += 9;
  long pid = 0;
  const char* digits = p;
  // The bound stops the loop once the value has nine digits, so it fits an int; a tenth digit then
  // fails the check for "-".
  for (; *p >= '0' && *p <= '9' && pid < 100000000; ++p) pid = pid * 10 + (*p - '0');
  // "watchdog-4242-Ab12Cd" gives 4242; a name with no digits, or with a tail that is not six
  // characters long, gives 0.
  if (p == digits || *p != '-' || strlen(p + 1) != 6) return 0;
  return static_cast<int>(pid);
}

}  // namespace

void watchdog_start_dir_sweep() {
  std::string base = start_dir_base();
  DIR* d = opendir(base.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    int pid = start_dir_pid(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    // Only our own real directories (no link), of supervisors gone.
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    // Only ESRCH shows that no such process exists. Success or EPERM means the pid is in use,
    // perhaps by an unrelated process, and the directory stays.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::string path = base + "/" + e->d_name;
    log_msg(LOG_INFO, "%s: removing [%s] left by a supervisor gone", "main", path.c_str());
    utils_rmdir_r(path.c_str());
  }
  closedir(d);
}

std::string watchdog_start_dir_create() {
  std::string base = start_dir_base();
  std::string tmpl = base + "/watchdog-" + std::to_string(static_cast<int>(getpid())) + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) {
    log_msg(LOG_ERROR, "%s: mkdtemp(%s) failed, errno=%d (%s)", "main", tmpl.c_str(), errno, strerror(errno));
    return "";
  }
  return tmpl;
}

std::string watchdog_start_file_write(const std::string& dir, const std::string& text) {
  char name[64];
  snprintf(name, sizeof name, "watchdog-%d-%03d.conf", static_cast<int>(getpid()), g_start_seq.fetch_add(1));
  std::string path = dir + "/" + name;
  // An empty dir, the result of a failed directory creation, is refused here; otherwise the path
  // would point into "/".
  int fd = dir.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is repeated, and a short one continues from done.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += static_cast<size_t>(w);
  }
  // A write error may be reported only at close, so a failed close counts as a failed file.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) {
    log_msg(LOG_ERROR, "%s: failed to open [%s]", "watchdog_respawner_run_proc", path.c_str());
    // Runs only if the open succeeded, so a file that already had this name is left alone.
    if (fd >= 0) unlink(path.c_str());
    return "";
  }
  return path;
}
