// The Omneon import: a QuickTime reference movie is fetched, every media
// file it refers to is fetched into its place beside the movie in the
// library, then the movie itself. Alias records come from the remote
// storage and may name any path: each resolved name is cleaned of "." and
// ".." and must stay below its root, or the reference is skipped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beneath.h"
#include "log.h"
#include "qt_reference_probe.h"
#include "transfer_curl.h"
#include "transfer_db.h"
#include "utils.h"

namespace {

// "." and ".." resolved without the file system; false when ".." would
// climb above the start of the name.
bool clean_lexically(const std::string& in, std::string* out) {
  const bool absolute = !in.empty() && in[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= in.size()) {
    size_t end = in.find('/', start);
    if (end == std::string::npos) end = in.size();
    std::string part = in.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string s = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? "/" : "") + parts[i];
  *out = s;
  return !parts.empty();
}

// The library root of a request: path_local without its object name.
std::string library_root(const vantrel_transfer_request& req) {
  std::string path = req.path_local, object = req.object_local;
  if (!object.empty() && object[0] != '/') object = "/" + object;
  if (path.size() >= object.size() && path.compare(path.size() - object.size(), object.size(), object) == 0)
    return path.substr(0, path.size() - object.size());
  return "";
}

struct omneon_walk {
  reqpool_job* job;
  std::string root;
};

bool resolve(const qt_alias_record* record, const char* base, const char* what, std::string* out) {
  char resolved[VANTREL_TEXT];
  if (qt_reference_resolve(record, base, resolved, sizeof resolved) != 0) return false;
  std::string clean;
  if (!clean_lexically(resolved, &clean)) return false;
  log_msg(LOG_ERROR, "%s: %s [%s]->[%s]", "transfer_curl_omneon_alis_happens", what, base, clean.c_str());
  *out = clean;
  return true;
}

void transfer_curl_omneon_alis_happens(const qt_alias_record* record, void* p) {
  auto* walk = static_cast<omneon_walk*>(p);
  reqpool_job* job = walk->job;
  if (job->state.load() == REQ_CANCELLED) return;  // a cancel ends the copies too
  std::string local, remote, path;
  bool ok = resolve(record, job->req.object_local, "object_local", &local) &&
            resolve(record, job->req.object_remote, "object_remote", &remote) &&
            resolve(record, job->req.path_local, "path_local", &path);
  // Inside the library (and below the target's path for the remote name):
  // an alias never reaches outside its root.
  ok = ok && !walk->root.empty() && path.compare(0, walk->root.size() + 1, walk->root + "/") == 0 &&
       local[0] == '/' && path == walk->root + local;
  // Nor through a link planted in the library that leads out of it.
  ok = ok && beneath_existing(walk->root, local) != BENEATH_OUTSIDE;
  if (!ok) {
    log_msg(LOG_ERROR, "%s: failed to parse alis", "transfer_curl_omneon_alis_happens");
    return;
  }
  reqpool_job copy;
  copy.target = job->target;
  copy.req = job->req;
  copy.ctx = job->ctx;
  copy.now = job->now;
  copy.debug = job->debug;
  copy.parent = &job->state;
  vantrel_copy(copy.req.object_local, local.c_str());
  vantrel_copy(copy.req.object_remote, remote.c_str());
  vantrel_copy(copy.req.path_local, path.c_str());
  std::string dir = path.substr(0, path.rfind('/'));
  utils_mkdir_p(dir, 0755);
  transfer_curl(&copy);
}

std::string temp_dir() {
  for (const char* name : {"TEMP", "TMP"}) {
    const char* v = getenv(name);
    if (v && *v) return v;
  }
  return "/tmp";
}

}  // namespace

int transfer_curl_omneon(reqpool_job* job) {
  static const char* fn = "transfer_curl_omneon";
  transfer_curl_global_init();
  vantrel_transfer_request& req = job->req;
  log_msg(LOG_INFO, "%s[%d]: STARTING", fn, req.id);
  auto fail = [&](const std::string& text, int r) {
    vantrel_copy(req.error, text.c_str());
    log_msg(LOG_ERROR, "%s[%d]: %s", fn, req.id, req.error);
    job_store_end(job, REQ_FAILED);
    return r;
  };
  if (!req.f_import) return fail("export not supported", -22);
  std::string movie = (temp_dir() + "/transfer-omneon-" + std::to_string(req.id)).substr(0, 511);
  // The temporary directory is shared: never follow a link planted there.
  int fd = open(movie.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    int e = errno;
    if (fd >= 0) close(fd);
    return fail("failed to create file [" + movie + "] " + std::to_string(e) + " (" + strerror(e) + ")", -e);
  }
  std::string error;
  int r = transfer_curl_fetch_file(job, f, transfer_curl_url(job->target, req.object_remote), &error);
  fclose(f);
  if (r != 0) {
    unlink(movie.c_str());
    return fail(error, r);
  }
  omneon_walk walk{job, library_root(req)};
  qt_reference_probe(movie.c_str(), transfer_curl_omneon_alis_happens, &walk);
  r = transfer_curl(job);
  unlink(movie.c_str());
  return r;
}
