// A supervised program of the tests, copied under the names the supervisor
// runs. It reports what it was started with (argv, environment, umask,
// signal mask, SIGPIPE disposition, open descriptors, the per-start options
// file) as JSON to the file named by WD_REPORT, writes WD_BYTES bytes of a
// known pattern to stdout, then waits for its end (SIGINT keeps its default
// action).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string json_text(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string file_text(const char* path) {
  std::string s;
  FILE* f = fopen(path, "rb");
  if (!f) return s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  return s;
}

int mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void report(int argc, char** argv, const char* path) {
  std::string j = "{\"pid\": " + std::to_string(getpid()) + ", \"sid\": " + std::to_string(getsid(0));
  j += ", \"argv\": [";
  for (int i = 0; i < argc; ++i) j += (i ? ", " : "") + json_text(argv[i]);
  j += "], \"env\": [";
  for (char** e = environ; *e; ++e) j += (e == environ ? "" : ", ") + json_text(*e);
  mode_t mask = umask(0);
  umask(mask);
  j += "], \"umask\": " + std::to_string(mask);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  j += ", \"blocked\": [";
  bool first = true;
  for (int s = 1; s < 65; ++s) {
    if (sigismember(&blocked, s) == 1) {
      j += (first ? "" : ", ") + std::to_string(s);
      first = false;
    }
  }
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  j += std::string("], \"sigpipe_ignored\": ") + (sa.sa_handler == SIG_IGN ? "true" : "false");
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  j += ", \"cwd\": " + json_text(cwd);
  // Listed before anything below opens a file of its own.
  j += ", \"fds\": [";
  if (DIR* d = opendir("/proc/self/fd")) {
    first = true;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
      j += (first ? "" : ", ") + std::string(e->d_name);
      first = false;
    }
    closedir(d);
  }
  j += "]";
  std::string last = argc > 1 ? argv[argc - 1] : "";
  if (last.size() > 5 && last.compare(last.size() - 5, 5, ".conf") == 0) {
    j += ", \"file\": " + json_text(file_text(last.c_str()));
    j += ", \"file_mode\": " + std::to_string(mode_of(last));
    j += ", \"dir_mode\": " + std::to_string(mode_of(last.substr(0, last.rfind('/'))));
  }
  j += "}\n";
  // Written whole under a temporary name, so a reader never sees half.
  std::string tmp = std::string(path) + ".tmp" + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return;
  fwrite(j.data(), 1, j.size(), f);
  fclose(f);
  rename(tmp.c_str(), path);
}

void write_pattern(long long n) {
  char b[4096];
  long long done = 0;
  while (done < n) {
    size_t k = 0;
    for (; k < sizeof b && done + static_cast<long long>(k) < n; ++k) b[k] = static_cast<char>((done + k) % 251);
    for (size_t off = 0; off < k;) {
      ssize_t w = write(1, b + off, k - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
    done += static_cast<long long>(k);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = getenv("WD_REPORT")) report(argc, argv, path);
  if (const char* bytes = getenv("WD_BYTES")) write_pattern(atoll(bytes));
  for (;;) pause();
}
