/*
 * Creates an empty, uniquely named document in the temporary directory, then runs the builder
 * program on it and waits. tmpl_build_run sets the order: tmpl_build_output has to come first,
 * because the path it made goes into the arguments from tmpl_build_argv and, with a suffix, names
 * the files that catch the builder's output. A failure in either step reaches the caller as one
 * code, with the details in the log.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log.h"
#include "tmpl_build.h"
#include "utf8.h"
#include "utils.h"

namespace {

constexpr const char* kWho = "ctl_method_LibTemplateBuild";
// Keeps "template-<seconds>-<dst>-XXXXXX.xml" within one file name.
constexpr size_t kDstMax = 200;

// Plain ranges do not depend on the locale, as isalnum would. The slash is not among them, which
// keeps a dst from adding path components.
bool name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// An output file the builder left empty tells nothing: removed, so a
// channel cueing every second does not leave two files a second behind.
// One with output stays beside the document for whoever looks into it.
void drop_if_empty(const std::string& path) {
  struct stat st;
  // lstat and the S_ISREG test leave symlinks and special files alone. A file that was never
  // created fails lstat and is passed over silently.
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && unlink(path.c_str()) != 0)
    log_msg(LOG_ERROR, "%s: unlink(%s) failed, errno=%d", kWho, path.c_str(), errno);
}

}  // namespace

// The name is appended without a separator, so the directory has to end in a slash.
std::string tmpl_builder_path() { return utils_exe_dir() + TMPL_BUILDER_NAME; }

std::string tmpl_temp_dir() {
  const char* t = getenv("TEMP");
  // A TEMP that is set but empty counts as unset.
  return t && *t ? t : "/tmp";
}

std::string tmpl_build_dst_clean(const std::string& dst) {
  // The replacement works byte by byte and keeps the length, so a two-byte UTF-8 letter becomes
  // two underscores.
  std::string out = dst.substr(0, kDstMax);
  for (char& c : out) {
    if (!name_byte(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

int tmpl_build_output(const std::string& temp_dir, int64_t now_s, const std::string& dst, std::string* path) {
  char head[64];
  snprintf(head, sizeof head, "/template-%lld-", static_cast<long long>(now_s));
  // With temp_dir "/tmp", now_s 1700000000 and dst "ch 1" this gives
  // "/tmp/template-1700000000-ch_1-XXXXXX.xml".
  std::string name = temp_dir + head + tmpl_build_dst_clean(dst) + "-XXXXXX.xml";
  // The 4 is the length of ".xml": mkostemps expects the six X just before that suffix and
  // overwrites them in place, so name then holds the real path.
  int fd = mkostemps(name.data(), 4, O_CLOEXEC);
  int r = fd < 0 ? -errno : 0;
  if (fd >= 0) close(fd);
  *path = name;
  return r;
}

std::vector<std::string> tmpl_build_argv(const tmpl_build_config& cfg, const tmpl_build_request& req,
                                         const std::string& output) {
  constexpr size_t kMax = TMPL_BUILD_ARGV_MAX - 1;  // room for the null
  std::vector<std::string> a;
  a.push_back(cfg.program);
  // Zero stands for "not given": the option is left out rather than passed as 0.
  if (req.clip_in != 0) {
    a.push_back("--clip-in");
    a.push_back(std::to_string(req.clip_in));
  }
  if (req.clip_out != 0) {
    a.push_back("--clip-out");
    a.push_back(std::to_string(req.clip_out));
  }
  a.insert(a.end(), {"--output-file", output, "--config-lib", cfg.config_lib, "--config-path", cfg.templates,
                     "--clip-name", req.clip});
  // Whole pairs only: the vector never ends in an option without its value.
  for (const std::string& asset : req.assets) {
    // With both clip options present 13 entries come before the assets, so 505 pairs fit: 13 + 2 *
    // 505 = 1023. Returning here skips the metas too, since no pair would fit any more.
    if (a.size() + 2 > kMax) return a;
    a.push_back("--asset");
    a.push_back(asset);
  }
  for (const auto& [k, v] : req.metas) {
    if (a.size() + 2 > kMax) return a;
    std::string kv = k + "=" + v;
    // The limit covers key, equals sign and value together, so a longer key leaves less room for
    // its value.
    utf8_cut(kv, TMPL_BUILD_META_MAX);
    a.push_back("--meta");
    a.push_back(std::move(kv));
  }
  return a;
}

int tmpl_build_run(const tmpl_build_config& cfg, const tmpl_build_request& req, std::string* document) {
  log_msg(LOG_INFO, "%s: src=[%s], dst=[%s]", kWho, req.clip.c_str(), req.dst.c_str());
  int64_t start = utils_monotonic_ns();
  int r = tmpl_build_output(cfg.temp_dir, static_cast<int64_t>(time(nullptr)), req.dst, document);
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: failed to create [%s], r=%d", kWho, document->c_str(), r);
  } else {
    std::vector<std::string> args = tmpl_build_argv(cfg, req, *document);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change or go away until the
    // builder has been run.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string out = *document + ".stdout";
    std::string err = *document + ".stderr";
    log_msg(LOG_INFO, "%s: execute([%s], [%s])", kWho, req.clip.c_str(), document->c_str());
    pid_t child = 0;
    // No environment at all: the builder gets neither our locale nor PATH.
    r = utils_spawn_wait(cfg.program.c_str(), &child, argv.data(), nullptr, out.c_str(), err.c_str());
    if (r != 0) {
      log_msg(LOG_ERROR, "%s: failed to execute(%s), r=%d", kWho, cfg.program.c_str(), r);
      for (size_t i = 0; i < args.size(); i++)
        log_msg(LOG_ERROR, "%s: arg[%d]=[%s]", kWho, static_cast<int>(i), args[i].c_str());
    }
    // Done after failed runs as well, so only output with something in it remains.
    drop_if_empty(out);
    drop_if_empty(err);
  }
  int result = r != 0 ? -14 : 0;
  log_msg(LOG_INFO, "%s: finished (%s) in %ld us", kWho, document->c_str(),
          static_cast<long>((utils_monotonic_ns() - start) / 1000));
  return result;
}
