/*
 * Moves whole files between the local disk and a remote target with libcurl, and asks the remote
 * side whether an object exists or what a directory holds. A transfer passes the name check and
 * goes to job_attempts, which gets attempt() to build the URL, set the options, run curl and
 * record how the request ended. While curl runs, xferinfo_cb reads the job's atomic state to stop
 * on a cancel or restart, and writes progress. Probes and listings share the URL and the common
 * options, but have a fixed time limit in place of that callback.
 */
#include "transfer_curl.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ftpparse.h"
#include "log.h"
#include "reqpool.h"
#include "transfer_db.h"

namespace {

constexpr long kBuffer = 1 << 20;
constexpr long kConnectTimeout = 30;
constexpr long kSlowSeconds = 60;  // below 1 byte/s this long ends a send or an open-ended fetch
constexpr long kAskTimeout = 60;   // probes and listings

struct curl_handle {
  CURL* h = curl_easy_init();
  ~curl_handle() {
    if (h) curl_easy_cleanup(h);
  }
};

// A remote name must not climb out of the target's path.
bool climbs(const char* name) {
  // Each part between slashes is compared whole: "a/../b" is refused, "a..b" passes. The loop runs
  // while start <= size so that the part after the last slash is seen too. Null and empty names
  // pass. url_escape keeps dots, so a ".." would otherwise reach the URL unchanged.
  std::string s = name ? name : "";
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string scheme_of(const vantrel_transfer_target& t) {
  return strcmp(t.type, "omneon") == 0 ? std::string("ftp") : std::string(t.type);
}

// Verbose transfer-library text goes to the log, with passwords and
// authorisation values masked.
int debug_cb(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  auto* job = static_cast<reqpool_job*>(p);
  std::string text(data, size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.compare(0, 5, "PASS ") == 0) line = "PASS ****";
    // The first letter is left off so that both "Authorization:" and "authorization:" match. With
    // the match at 1, substr(0, 1 + 13) keeps "Authorization:" and drops the value.
    size_t auth = line.find("uthorization:");
    if (auth != std::string::npos) line = line.substr(0, auth + 13) + " ****";
    if (!line.empty()) log_msg(LOG_DIAG, "%s[%d]: %s %s", "curl", job->req.id, type == CURLINFO_HEADER_OUT ? ">" : "<",
                               line.c_str());
    start = end + 1;
  }
  return 0;
}

void set_common(CURL* h, reqpool_job* job, const std::string& url, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (job->target.login[0]) curl_easy_setopt(h, CURLOPT_USERNAME, job->target.login);
  if (job->target.passw[0]) curl_easy_setopt(h, CURLOPT_PASSWORD, job->target.passw);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  std::string scheme = scheme_of(job->target);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // curl keeps this pointer and does not copy the buffer, so the caller's errbuf must outlive the
  // transfer. The strings set here are copied.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBuffer);
  if (scheme == "scp") {
    // The server's host key must be known: an unknown or changed key fails.
    std::string known = job->ctx ? job->ctx->ssh_known_hosts : reqsvc_default_known_hosts();
    curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, known.c_str());
  }
  if (job->debug || (job->ctx && job->ctx->common.debug)) {
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_cb);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, job);
  }
}

size_t write_file(char* ptr, size_t size, size_t n, void* f) {
  auto* fp = static_cast<FILE*>(f);
  // Flushing after each block brings a full disk to light at the block that failed, not at fclose
  // after the whole file has been fetched.
  size_t w = fwrite(ptr, size, n, fp);
  fflush(fp);
  if (ferror(fp)) return 0;  // a short count fails the transfer
  return w * size;
}

size_t read_file(char* ptr, size_t size, size_t n, void* f) {
  auto* fp = static_cast<FILE*>(f);
  // An item size of 1 makes r a byte count, as curl expects. 0 at the end of the file ends the
  // upload; a read error aborts it, so that it is not taken for the end.
  size_t r = fread(ptr, 1, size * n, fp);
  if (ferror(fp)) return CURL_READFUNC_ABORT;
  return r;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

size_t collect(char* ptr, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(ptr, size * n);
  return size * n;
}

int xferinfo_cb(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* job = static_cast<reqpool_job*>(p);
  int id = job->req.id;
  // This is a local copy: a cancel of the parent stops this transfer without changing the job's
  // own state. A return of 1 makes curl_easy_perform fail with CURLE_ABORTED_BY_CALLBACK, and the
  // caller then takes its failure path.
  int state = job->state.load();
  // A reference copy of an Omneon import stops with its request.
  if (job->parent && job->parent->load() == REQ_CANCELLED) state = REQ_CANCELLED;
  if (state == REQ_CANCELLED) {
    log_msg(LOG_INFO, "%s[%d]: REQUEST_CANCEL", "xferinfo_cb", id);
    return 1;
  }
  if (state == REQ_RESTART) {
    log_msg(LOG_INFO, "%s[%d]: REQUEST_RESTART", "xferinfo_cb", id);
    return 1;
  }
  int64_t now = job_now(job);
  // The stall watch looks at every call, so a stall is seen within a
  // second of its 60 s and not only at the 5-s progress writes.
  if (job->req.f_import && dltotal > 0) {
    // Any change in the byte count restarts the clock. With the last change at second 100 and no
    // new bytes, second 160 is still accepted and 161 counts as a stall.
    if (dlnow != job->stall_count) {
      job->stall_count = dlnow;
      job->stall_time = now;
    } else if (now - job->stall_time > 60) {
      log_msg(LOG_ERROR, "%s[%d]: timeout detected", "xferinfo_cb", id);
      // The exchange succeeds only from REQ_RUNNING, so a cancel that came in since the load above
      // is not overwritten by the restart.
      int one = REQ_RUNNING;
      job->state.compare_exchange_strong(one, REQ_RESTART);
      return 0;  // the next call stops it
    }
  }
  // req.updated holds the time of the last progress write, so the database is written at most
  // every 5 s, however often curl calls.
  if (now - job->req.updated < 5) return 0;
  log_msg(LOG_INFO, "%s[%d]: dltotal=%ld, dlnow=%ld, ultotal=%ld, ulnow=%ld", "xferinfo_cb", id,
          static_cast<long>(dltotal), static_cast<long>(dlnow), static_cast<long>(ultotal), static_cast<long>(ulnow));
  if (job->req.f_import && dltotal > 0) job->req.progress = static_cast<int>(dlnow * 100 / dltotal);
  if (!job->req.f_import && ultotal > 0) job->req.progress = static_cast<int>(ulnow * 100 / ultotal);
  db_update_request_progress(&job->req);
  job->req.updated = now;
  if (job->ctx) reqpool_amend(job->ctx);
  return 0;
}

void fail(reqpool_job* job, const char* fn, const std::string& text) {
  vantrel_copy(job->req.error, text.c_str());
  log_msg(LOG_ERROR, "%s[%d]: %s", fn, job->req.id, job->req.error);
  job_store_end(job, REQ_FAILED);
}

bool is_http(const vantrel_transfer_target& t) { return strcmp(t.type, "http") == 0; }

// Only a 2xx answer is an HTTP success; a redirect is not followed.
CURLcode http_verdict(CURL* h, const vantrel_transfer_target& t, CURLcode r, char* errbuf) {
  // Other protocols pass through, as do results that already failed. FAILONERROR covers only codes
  // from 400 up, so a 302 arrives here as CURLE_OK and is turned into an error.
  if (r != CURLE_OK || !is_http(t)) return r;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 299) return r;
  snprintf(errbuf, CURL_ERROR_SIZE, "The requested URL returned error: %ld", code);
  return CURLE_HTTP_RETURNED_ERROR;
}

// The options of a whole-file transfer (fetch into f, or send from it).
void prepare_transfer(CURL* h, reqpool_job* job, const std::string& url, char* errbuf, FILE* f, bool fetch,
                      bool create_dirs) {
  set_common(h, job, url, errbuf);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, job);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  if (create_dirs) curl_easy_setopt(h, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
  // Works with LOW_SPEED_TIME: a speed below 1 byte/s for that long ends the transfer, after 66 s
  // for a fetch and 60 s for a send. This also covers fetches of unknown length, which the stall
  // watch skips.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  if (fetch) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_file);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
    // A fetch of known length restarts on a stall first (60 s); one of
    // unknown length ends a little later.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kSlowSeconds + 6);
  } else {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBuffer);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(h, CURLOPT_READDATA, f);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kSlowSeconds);
  }
}

// One attempt; the return value of transfer_curl.
int attempt(reqpool_job* job) {
  static const char* fn = "transfer_curl";
  vantrel_transfer_request& req = job->req;
  const bool fetch = req.f_import != 0;
  log_msg(LOG_ERROR, "%s[%d]: STARTING", fn, req.id);
  // The job can carry values from an earlier attempt; an old stall time would set off the watch at
  // once.
  job->stall_count = 0;
  job->stall_time = job_now(job);
  std::string tmp;
  FILE* f;
  if (fetch) {
    // A fetch goes to a temporary name and gets its real one only by the rename below, so
    // path_local does not show a half-written file. Once fdopen succeeds, f owns fd and fclose
    // closes both; if it fails, fd must be closed by hand.
    int fd = job_open_fetch_temp(job, &tmp);
    f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f && fd >= 0) close(fd);
  } else {
    f = fopen(req.path_local, "rbe");
  }
  if (!f) {
    int e = errno;
    fail(job, fn, printf_text("failed to open [%s], r=%d (%s)", req.object_local, e, strerror(e)));
    return -e;
  }
  std::string url = transfer_curl_url(job->target, req.object_remote);
  log_msg(LOG_INFO, "%s:%d url=[%s]", "src/filetransfer/transfer_curl", 236, url.c_str());
  curl_handle c;
  char errbuf[CURL_ERROR_SIZE] = "";
  // Missing remote directories are made for a send only: a fetch of a
  // name that is not there must leave the remote side as it found it.
  prepare_transfer(c.h, job, url, errbuf, f, fetch, !fetch);
  if (!fetch) {
    struct stat st;
    // The size comes from the open handle, so it belongs to the very file being read. An scp
    // upload needs it in advance, because the protocol announces the length before the data.
    if (fstat(fileno(f), &st) == 0) {
      log_msg(LOG_INFO, "%s[%d]: %ld bytes in file [%s]", fn, req.id, static_cast<long>(st.st_size), req.path_local);
      curl_easy_setopt(c.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    }
  }
  CURLcode r = curl_easy_perform(c.h);
  r = http_verdict(c.h, job->target, r, errbuf);
  if (r == CURLE_OK && fetch && !strcmp(job->target.type, "scp")) {
    // An scp server whose copy program fails ends the channel before its
    // file header: the transfer library then reports success with nothing.
    curl_off_t announced = -1;
    curl_easy_getinfo(c.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced < 0) {
      r = CURLE_SSH;
      snprintf(errbuf, CURL_ERROR_SIZE, "the scp server sent no file");
    }
  }
  int local_error = 0;
  // fsync before the rename keeps the final name from pointing to data that a power loss could
  // still take away. Only the first error is kept, and fclose runs in every case, also after a
  // failed transfer.
  if (r == CURLE_OK && fetch && (fflush(f) != 0 || fsync(fileno(f)) != 0)) local_error = errno;
  if (fclose(f) != 0 && fetch && r == CURLE_OK && !local_error) local_error = errno;
  if (r != CURLE_OK) {
    fail(job, fn, printf_text("transfer [%s] failed with %d: %s", url.c_str(), static_cast<int>(r),
                              errbuf[0] ? errbuf : curl_easy_strerror(r)));
    // An attempt given up for a restart leaves nothing behind; a failed
    // request keeps what it fetched.
    if (fetch && job->state.load() == REQ_RESTART) unlink(tmp.c_str());
    // curl codes are positive, while local failures return a negative errno, so the sign tells the
    // caller which kind it was.
    return r;
  }
  if (local_error) {
    fail(job, fn, printf_text("failed to write [%s], r=%d (%s)", tmp.c_str(), local_error, strerror(local_error)));
    return -local_error;
  }
  if (fetch && rename(tmp.c_str(), req.path_local) != 0) {
    int e = errno;
    fail(job, fn, printf_text("failed to rename [%s] to [%s], r=%d (%s)", tmp.c_str(), req.path_local, e, strerror(e)));
    return -e;
  }
  // A restart asked once the copy was whole runs the transfer again: the
  // request is not done yet, and a send keeps its local file for it.
  if (!job_store_end(job, REQ_DONE)) return 0;
  if (!fetch && req.f_delete) unlink(req.path_local);
  curl_off_t speed = 0;
  double total = 0;
  curl_easy_getinfo(c.h, fetch ? CURLINFO_SPEED_DOWNLOAD_T : CURLINFO_SPEED_UPLOAD_T, &speed);
  curl_easy_getinfo(c.h, CURLINFO_TOTAL_TIME, &total);
  std::string done = printf_text("DONE, %.3f MB/sec during %.3f seconds", static_cast<double>(speed) / 1048576.0, total);
  vantrel_copy(req.error, done.c_str());
  log_msg(LOG_INFO, "%s[%d]: DONE", fn, req.id);
  req.progress = 100;
  db_update_request_progress(&req);
  if (job->ctx) reqpool_amend(job->ctx);
  return 0;
}

}  // namespace

// Unlike attempt(), this neither closes f nor stores an end state; both stay with the caller.
// *error is set only on failure.
int transfer_curl_fetch_file(reqpool_job* job, FILE* f, const std::string& url, std::string* error) {
  job->stall_count = 0;
  job->stall_time = job_now(job);
  curl_handle c;
  char errbuf[CURL_ERROR_SIZE] = "";
  prepare_transfer(c.h, job, url, errbuf, f, true, false);
  CURLcode r = curl_easy_perform(c.h);
  if (r != CURLE_OK)
    *error = printf_text("transfer [%s] failed with %d: %s", url.c_str(), static_cast<int>(r),
                         errbuf[0] ? errbuf : curl_easy_strerror(r));
  return r;
}

void transfer_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string url_escape(const char* s) {
  static const char* keep = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~/";
  std::string out;
  // Bytes are read as unsigned char: as a signed char, 0xC3 would turn negative and format as
  // FFFFFFC3 instead of C3. Null gives an empty string.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
    if (strchr(keep, *p)) {
      out += static_cast<char>(*p);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", *p);
      out += hex;
    }
  }
  return out;
}

std::string transfer_curl_url(const vantrel_transfer_target& t, const char* object_remote, bool directory) {
  std::string url = scheme_of(t) + "://" + t.host;
  if (t.port[0]) url += std::string(":") + t.port;
  if (t.path[0]) url += std::string(t.path[0] == '/' ? "" : "/") + t.path;
  if (!object_remote || object_remote[0] != '/') url += "/";
  url += url_escape(object_remote);
  // A listing names a directory: without the "/" curl fetches it as a file.
  if (directory && url.back() != '/') url += "/";
  return url;
}

int transfer_curl(reqpool_job* job) {
  transfer_curl_global_init();
  if (climbs(job->req.object_remote)) {
    fail(job, "transfer_curl", printf_text("object [%s] refused: upper directory", job->req.object_remote));
    return -13;
  }
  return job_attempts(job, attempt);
}

int probe_curl(reqpool_job* job) {
  static const char* fn = "probe_curl";
  transfer_curl_global_init();
  const char* item = job->req.object_remote;
  if (job->debug) log_msg(LOG_DIAG, "%s: item=[%s]", fn, item);
  if (climbs(item)) return -13;
  std::string url = transfer_curl_url(job->target, item);
  curl_handle c;
  char errbuf[CURL_ERROR_SIZE] = "";
  set_common(c.h, job, url, errbuf);
  curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c.h, CURLOPT_HEADER, 0L);
  curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, discard);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, discard);  // FTP answers its size as text here
  curl_easy_setopt(c.h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT, kAskTimeout);
  CURLcode r = curl_easy_perform(c.h);
  long code = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &code);
  // Tested before the general error check: FAILONERROR makes r an error for a 404 too, which would
  // then end as -70 instead of -2.
  if (r == CURLE_REMOTE_FILE_NOT_FOUND || (is_http(job->target) && (code == 404 || code == 410))) {
    if (job->debug) log_msg(LOG_DIAG, "%s: [%s] absent", fn, item);
    return -2;
  }
  r = http_verdict(c.h, job->target, r, errbuf);
  if (r != CURLE_OK) {
    if (job->debug) log_msg(LOG_DIAG, "%s: [%s] ERROR: %s", fn, item, errbuf[0] ? errbuf : curl_easy_strerror(r));
    return -70;
  }
  // curl reports an unknown length as -1, so both that and an empty file fail the test below and
  // count as absent.
  curl_off_t length = -1;
  if (curl_easy_getinfo(c.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    log_msg(LOG_ERROR, "%s: [%s] content length not present: %s", fn, item, errbuf);
    return -14;
  }
  if (length > 0) {
    if (job->debug) log_msg(LOG_DIAG, "%s: [%s] present, %0.0f bytes", fn, item, static_cast<double>(length));
    return 0;
  }
  if (job->debug) log_msg(LOG_DIAG, "%s: [%s] absent", fn, item);
  return -2;
}

int list_curl(reqpool_job* job, std::vector<std::string>* out) {
  static const char* fn = "list_curl";
  transfer_curl_global_init();
  const char* item = job->req.object_remote;
  if (job->debug) log_msg(LOG_DIAG, "%s: item=[%s]", fn, item);
  if (climbs(item)) return -13;
  std::string url = transfer_curl_url(job->target, item, true);
  curl_handle c;
  char errbuf[CURL_ERROR_SIZE] = "";
  std::string body;
  set_common(c.h, job, url, errbuf);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT, kAskTimeout);
  CURLcode r = curl_easy_perform(c.h);
  if (r != CURLE_OK) {
    if (job->debug) log_msg(LOG_DIAG, "%s: [%s] ERROR: %s", fn, item, errbuf[0] ? errbuf : curl_easy_strerror(r));
    return -70;
  }
  log_msg(LOG_INFO, "%s: [%s] OK (%s), size=%d", fn, item, url.c_str(), static_cast<int>(body.size()));
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find_first_of("\r\n", start);
    if (end == std::string::npos) end = body.size();
    if (end > start) {
      std::string line = body.substr(start, end - start);
      if (job->debug) log_msg(LOG_DIAG, "%s: item=[%s]", fn, line.c_str());
      struct ftpparse fp;
      // ftpparse returns 0 for a line it cannot read as an entry, such as a "total" heading. That
      // line is logged and skipped, and the listing goes on.
      if (!ftpparse(&fp, line.data(), static_cast<int>(line.size()))) {
        log_msg(LOG_ERROR, "%s: failed ftpparse(%s)", fn, line.c_str());
      } else {
        // fp.name points into line and has no terminator, so the name is copied by its length.
        std::string name(fp.name, static_cast<size_t>(fp.namelen));
        // ftpparse sets this flag wherever a change of directory is worth trying, symbolic links
        // included, so a trailing "/" does not prove a directory.
        if (fp.flagtrycwd) name += "/";
        if (job->debug)
          log_msg(LOG_DIAG, "%s: flagtrycwd=%d, flagtryretr=%d, list[%d]=[%s]", fn, fp.flagtrycwd, fp.flagtryretr,
                  static_cast<int>(out->size()), name.c_str());
        out->push_back(name);
      }
    }
    start = end + 1;
  }
  // out is appended to and not cleared here, so entries the caller left in it count in the result.
  return static_cast<int>(out->size());
}

namespace {
bool curl_type(const char* type) {
  // "omneon" belongs here because scheme_of maps it to ftp.
  return !strcmp(type, "ftp") || !strcmp(type, "scp") || !strcmp(type, "http") || !strcmp(type, "omneon");
}
}  // namespace

int transfer_probe(reqpool_job* job) { return curl_type(job->target.type) ? probe_curl(job) : -22; }

int transfer_list(reqpool_job* job, std::vector<std::string>* out) {
  return curl_type(job->target.type) ? list_curl(job, out) : -22;
}
