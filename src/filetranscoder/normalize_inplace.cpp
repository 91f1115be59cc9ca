// VantrelNormalizeInplace <source> <profile> <destination>
//
// Brings a file's integrated loudness to the profile's target with one
// gain: "ebu" or empty -23 LUFS, "atsc" -24 LUFS, or a decimal number of
// LUFS. ffmpeg measures the source (EBU R 128), then writes the other
// streams as they are and the audio, gained, in the source's own codecs
// into a temporary file beside the destination, which is renamed over it;
// the source may be the destination. The service starts it with an empty
// environment, so ffmpeg and ffprobe are found in the system's folders,
// never on a PATH. Exit 0 on success, 2 for an unknown profile, 1 for any
// other failure (with a message on stderr).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils.h"

extern char** environ;

namespace {

const char* kName = "VantrelNormalizeInplace";

int fail(const std::string& text) {
  fprintf(stderr, "%s: %s\n", kName, text.c_str());
  return 1;
}

// The program in the system's folders.
std::string system_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

bool target_of(const std::string& profile, double* lufs) {
  if (profile.empty() || profile == "ebu") {
    *lufs = -23.0;
    return true;
  }
  if (profile == "atsc") {
    *lufs = -24.0;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  double v = strtod(profile.c_str(), &end);
  if (errno != 0 || end == profile.c_str() || *end || !std::isfinite(v) || v < -70.0 || v > 0.0) return false;
  *lufs = v;
  return true;
}

// A private file for a child's output, removed when it goes.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& pattern, int suffix = 0) {
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), suffix);
    if (fd >= 0) {
      close(fd);
      path = buf.data();
    }
  }
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
  std::string text() const {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// Runs a program; its output (or error output) into out; 0 on exit 0.
int run(const std::vector<std::string>& args, const TempFile* out, const TempFile* err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return utils_spawn_wait(argv[0], nullptr, argv.data(), nullptr, out ? out->path.c_str() : "/dev/null",
                          err ? err->path.c_str() : "/dev/null");
}

// The integrated loudness of the summary that ebur128 logs at its end.
bool integrated_loudness(const std::string& log, double* lufs) {
  size_t summary = log.rfind("Summary:");
  if (summary == std::string::npos) return false;
  size_t i = log.find("I:", summary);
  if (i == std::string::npos) return false;
  char* end = nullptr;
  double v = strtod(log.c_str() + i + 2, &end);
  if (end == log.c_str() + i + 2) return false;
  *lufs = v;
  return true;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ',')) line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  int env_count = 0;
  for (char** e = environ; e && *e; ++e) ++env_count;
  fprintf(stderr, "%s: %d arguments:", kName, argc - 1);
  for (int i = 1; i < argc; ++i) fprintf(stderr, " [%s]", argv[i]);
  fprintf(stderr, ", %d environment entries\n", env_count);
  if (argc != 4) {
    fprintf(stderr, "Usage: %s <source> <profile: ebu|atsc|LUFS> <destination>\n", kName);
    return 1;
  }
  std::string src = argv[1], profile = argv[2], dst = argv[3];
  double target = 0;
  if (!target_of(profile, &target)) {
    fprintf(stderr, "%s: unknown profile [%s]\n", kName, profile.c_str());
    return 2;
  }
  std::string ffmpeg = system_program("ffmpeg"), ffprobe = system_program("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) return fail("ffmpeg and ffprobe not found");

  TempFile probe_out("/tmp/vantrel-normalize-XXXXXX"), probe_err("/tmp/vantrel-normalize-XXXXXX");
  if (probe_out.path.empty() || probe_err.path.empty()) return fail("no temporary file: " + std::string(strerror(errno)));
  if (run({ffprobe, "-v", "error", "-show_entries", "format=format_name", "-of", "default=noprint_wrappers=1:nokey=1", src}, &probe_out,
          &probe_err) != 0)
    return fail("cannot read [" + src + "]: " + probe_err.text());
  std::vector<std::string> format = lines(probe_out.text());
  if (format.empty()) return fail("no format of [" + src + "]");
  std::string muxer = format[0].substr(0, format[0].find(','));
  if (run({ffprobe, "-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1",
           src},
          &probe_out, &probe_err) != 0)
    return fail("cannot read [" + src + "]: " + probe_err.text());
  std::vector<std::string> codecs = lines(probe_out.text());
  if (codecs.empty()) return fail("no audio in [" + src + "]");

  TempFile measure("/tmp/vantrel-normalize-XXXXXX");
  if (run({ffmpeg, "-hide_banner", "-nostats", "-nostdin", "-i", src, "-map", "0:a:0", "-af",
           "ebur128=framelog=verbose", "-f", "null", "-"},
          nullptr, &measure) != 0)
    return fail("loudness measure of [" + src + "] failed");
  double measured = 0;
  if (!integrated_loudness(measure.text(), &measured)) return fail("no loudness summary for [" + src + "]");
  // Silence (the meter's floor) is left as it is.
  double gain = measured <= -70.0 ? 0.0 : target - measured;
  fprintf(stderr, "%s: integrated %.1f LUFS, target %.1f LUFS, gain %.2f dB\n", kName, measured, target, gain);

  std::string base = dst.substr(dst.rfind('/') + 1);
  TempFile tmp(dir_of(dst) + "/." + base + ".normalize-XXXXXX");
  if (tmp.path.empty()) return fail("no temporary file beside [" + dst + "]: " + strerror(errno));
  std::vector<std::string> args = {ffmpeg, "-hide_banner", "-nostats", "-nostdin", "-y", "-i", src, "-map", "0",
                                   "-map_metadata", "0", "-c", "copy"};
  for (size_t i = 0; i < codecs.size(); ++i) {
    args.push_back("-c:a:" + std::to_string(i));
    args.push_back(codecs[i]);
  }
  char volume[64];
  snprintf(volume, sizeof volume, "volume=%.4fdB", gain);
  args.insert(args.end(), {"-filter:a", volume, "-f", muxer, tmp.path});
  TempFile encode_err("/tmp/vantrel-normalize-XXXXXX");
  if (run(args, nullptr, &encode_err) != 0) return fail("encoding of [" + dst + "] failed: " + encode_err.text());
  struct stat st;
  if (stat(tmp.path.c_str(), &st) != 0 || st.st_size == 0) return fail("encoding of [" + dst + "] wrote nothing");
  if (rename(tmp.path.c_str(), dst.c_str()) != 0) return fail("rename to [" + dst + "] failed: " + strerror(errno));
  tmp.path.clear();
  return 0;
}
