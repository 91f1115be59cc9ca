#include "transfer_smbclient.h"

#include <fcntl.h>
#include <samba-4.0/libsmbclient.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "log.h"
#include "reqpool.h"
#include "transfer_db.h"

namespace {

constexpr size_t kBlock = 16u << 20;
// libsmbclient splits a read larger than the server's largest one (8 MiB
// with Samba) into reads it keeps in flight at once, and then delivers
// markedly slower (a 2 GiB fetch took about 1.5 times as long as with the
// same bytes read in turn); a block is filled by calls of at most this size.
constexpr size_t kReadCall = 8u << 20;
constexpr int kProgressSeconds = 6;
constexpr int kTimeoutMs = 60000;
const char* const kFn = "transfer_smbclient";

// Debian's libsmbclient has no thread set-up of its own to call: every
// call into it, from any job, takes turns here.
std::mutex g_smb_lock;

// Copies src into the library's buffer, cut to its size.
void fill(char* dst, int size, const char* src) {
  if (size <= 0) return;
  snprintf(dst, static_cast<size_t>(size), "%s", src);
}

void libsmbc_get_auth_data(SMBCCTX* c, const char* server, const char* share, char* workgroup, int wglen,
                           char* user, int unlen, char* password, int pwlen) {
  auto* job = static_cast<reqpool_job*>(smbc_getOptionUserData(c));
  if (!job) return;
  log_msg(LOG_ERROR, "%s:%d item->req.id=%d, server=[%s], share=[%s]", "libsmbc_get_auth_data", 55, job->req.id,
          server, share);
  const char* login = job->target.login;
  if (const char* bs = strchr(login, '\\')) {
    fill(workgroup, wglen, std::string(login, bs).c_str());
    fill(user, unlen, bs + 1);
  } else {
    fill(user, unlen, login);
  }
  if (job->target.passw[0]) fill(password, pwlen, job->target.passw);
}

// One library context per job, released (its connections shut) on every path.
struct SmbContext {
  SMBCCTX* c = nullptr;
  ~SmbContext() {
    if (!c) return;
    std::lock_guard<std::mutex> g(g_smb_lock);
    smbc_free_context(c, 1);
  }
};

struct SmbFile {
  SMBCCTX* c = nullptr;
  SMBCFILE* f = nullptr;
  ~SmbFile() {
    if (!f) return;
    std::lock_guard<std::mutex> g(g_smb_lock);
    smbc_getFunctionClose(c)(c, f);
  }
};

struct LocalFd {
  int fd = -1;
  ~LocalFd() {
    if (fd >= 0) close(fd);
  }
};

int fail(reqpool_job* job, const std::string& error, int e) {
  vantrel_copy(job->req.error, error.c_str());
  log_msg(LOG_ERROR, "%s[%d]: %s", kFn, job->req.id, job->req.error);
  job_store_state(job, REQ_FAILED);
  return -e;
}

// A local read or write done on the copy's helper thread, with its errno.
struct LocalIo {
  ssize_t n = 0;
  int err = 0;
};

// Writes the whole block: a short write goes on from where it stopped.
ssize_t write_all(const std::function<ssize_t(const char*, size_t)>& w, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = w(p + done, n - done);
    if (r < 0) return r;
    if (r == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool smb_type(const char* type) { return !strcasecmp(type, "smb") || !strcasecmp(type, "cifs"); }

std::string transfer_smb_url(const vantrel_transfer_target& t, const char* object_remote) {
  auto escape = [](const char* s) {
    std::string out;
    for (; *s; ++s) out += *s == '%' ? std::string("%25") : std::string(1, *s);
    return out;
  };
  return std::string("smb://") + t.host + escape(t.path) + "/" + escape(object_remote);
}

int transfer_smbclient(reqpool_job* job) {
  vantrel_transfer_request& req = job->req;
  const bool fetch = req.f_import != 0;
  log_msg(LOG_ERROR, "%s[%d]: STARTING", kFn, req.id);

  // 2-3: the local side.
  LocalFd local;
  std::string tmp;
  int64_t size = 0;
  if (fetch) {
    local.fd = job_open_fetch_temp(job, &tmp);
  } else {
    local.fd = open(req.path_local, O_RDONLY | O_CLOEXEC);
  }
  if (local.fd < 0) {
    int e = errno;
    return fail(job, printf_text("failed to open [%s], r=%d (%s)", req.object_local, e, strerror(e)), e);
  }
  if (!fetch) {
    struct stat st{};
    if (fstat(local.fd, &st) != 0) {
      int e = errno;
      return fail(job, printf_text("failed to stat [%s], r=%d (%s)", req.object_local, e, strerror(e)), e);
    }
    size = st.st_size;
  }

  // 4-7: the context, the URL, the remote side.
  SmbContext ctx;
  SmbFile remote;
  const std::string url = transfer_smb_url(job->target, req.object_remote);
  {
    std::lock_guard<std::mutex> g(g_smb_lock);
    ctx.c = smbc_new_context();
    if (!ctx.c) {
      int e = errno;
      return fail(job, printf_text("smbc_new_context failed, r=%d (%s)", e, strerror(e)), e);
    }
    smbc_setOptionUserData(ctx.c, job);
    smbc_setFunctionAuthDataWithContext(ctx.c, libsmbc_get_auth_data);
    smbc_setTimeout(ctx.c, kTimeoutMs);
    // A wrong password fails; no guest login in its place.
    smbc_setOptionNoAutoAnonymousLogin(ctx.c, 1);
    if (!smbc_init_context(ctx.c)) {
      int e = errno;
      smbc_free_context(ctx.c, 1);
      ctx.c = nullptr;
      return fail(job, printf_text("smbc_init_context failed, r=%d (%s)", e, strerror(e)), e);
    }
  }
  log_msg(LOG_INFO, "%s:%d url=[%s]", "src/filetransfer/transfer_smbclient", 143, url.c_str());
  {
    std::lock_guard<std::mutex> g(g_smb_lock);
    if (fetch) {
      struct stat st{};
      if (smbc_getFunctionStat(ctx.c)(ctx.c, url.c_str(), &st) < 0) {
        int e = errno;
        return fail(job, printf_text("smb stat(%s) failed, r=%d (%s)", url.c_str(), e, strerror(e)), e);
      }
      size = st.st_size;
    }
    // A send truncates: a longer old file keeps no tail.
    remote.c = ctx.c;
    remote.f = smbc_getFunctionOpen(ctx.c)(ctx.c, url.c_str(), fetch ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                           0666);
    if (!remote.f) {
      int e = errno;
      return fail(job, printf_text("smb open failed, r=%d (%s)", e, strerror(e)), e);
    }
  }

  // 8: the copy. The local side of each block runs on a helper thread beside
  // the SMB side: a fetch writes block k to the local file while it fetches
  // block k+1, a send reads block k+1 while it sends block k. The network
  // then never waits for the disk, and every libsmbclient call stays on
  // the job's own thread. Without a thread to spare the local side runs at
  // the point its result is needed, in the same order.
  std::vector<char> bufs[2] = {std::vector<char>(kBlock), std::vector<char>(kBlock)};
  std::future<LocalIo> local_io;  // after the buffers: it ends before they go
  int cur = 0;
  auto smb_read = [&](char* p, size_t n) {
    std::lock_guard<std::mutex> g(g_smb_lock);
    return smbc_getFunctionRead(ctx.c)(ctx.c, remote.f, p, n);
  };
  auto smb_write = [&](const char* p, size_t n) {
    std::lock_guard<std::mutex> g(g_smb_lock);
    return smbc_getFunctionWrite(ctx.c)(ctx.c, remote.f, p, n);
  };
  auto smb_read_block = [&](char* p) -> ssize_t {
    size_t got = 0;
    while (got < kBlock) {
      ssize_t n = smb_read(p + got, std::min(kReadCall, kBlock - got));
      if (n < 0) return n;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  const int fd = local.fd;
  auto local_write = [fd](const char* p, size_t n) {
    return std::async(std::launch::async | std::launch::deferred, [fd, p, n] {
      ssize_t w = write_all([fd](const char* q, size_t m) { return write(fd, q, m); }, p, n);
      return LocalIo{w, w < 0 ? errno : 0};
    });
  };
  auto local_read = [fd](char* p) {
    return std::async(std::launch::async | std::launch::deferred, [fd, p] {
      ssize_t r = read(fd, p, kBlock);
      return LocalIo{r, r < 0 ? errno : 0};
    });
  };
  int64_t total = 0;
  int64_t last_progress = 0;
  bool first = true;
  auto progress = [&](ssize_t n) {
    total += n;
    int64_t now = job_now(job);
    if (first || now - last_progress >= kProgressSeconds) {
      first = false;
      last_progress = now;
      req.progress = size > 0 ? static_cast<int>(total * 100 / size) : 0;
      db_update_request_progress(&req);
      if (job->ctx) reqpool_amend(job->ctx);
    }
  };
  auto read_failed = [&](int e) {
    return fail(job, printf_text("smb/local read failed, r=%d (%s)", e, strerror(e)), e);
  };
  auto write_failed = [&](int e) {
    return fail(job, printf_text("smb/local write failed, r=%d (%s)", e, strerror(e)), e);
  };
  if (fetch) {
    for (;;) {
      ssize_t n = smb_read_block(bufs[cur].data());
      int e = errno;
      // The block before is on disk (or failed) before this one is judged.
      LocalIo w = local_io.valid() ? local_io.get() : LocalIo{};
      if (w.n < 0) return write_failed(w.err);
      if (n == 0) break;
      if (job->state.load() == REQ_CANCELLED) {
        log_msg(LOG_INFO, "%s[%d]: REQUEST_CANCEL", kFn, req.id);
        return 0;
      }
      if (n < 0) return read_failed(e);
      local_io = local_write(bufs[cur].data(), static_cast<size_t>(n));
      cur ^= 1;
      progress(n);
    }
  } else {
    ssize_t n = read(local.fd, bufs[cur].data(), kBlock);
    int e = errno;
    for (;;) {
      if (n == 0) break;
      if (job->state.load() == REQ_CANCELLED) {
        log_msg(LOG_INFO, "%s[%d]: REQUEST_CANCEL", kFn, req.id);
        return 0;
      }
      if (n < 0) return read_failed(e);
      local_io = local_read(bufs[cur ^ 1].data());
      ssize_t w = write_all(smb_write, bufs[cur].data(), static_cast<size_t>(n));
      int we = errno;
      LocalIo next = local_io.get();
      if (w < 0) return write_failed(we);
      progress(n);
      n = next.n;
      e = next.err;
      cur ^= 1;
    }
  }
  // A remote file that ended before its stated size is no whole copy.
  if (fetch && total != size) {
    return fail(job, printf_text("smb/local read failed, r=%d (%s)", EIO, strerror(EIO)), EIO);
  }

  // 9: the library file is replaced only by a complete, flushed copy.
  if (fetch) {
    if (fsync(local.fd) != 0) {
      int e = errno;
      return fail(job, printf_text("smb/local write failed, r=%d (%s)", e, strerror(e)), e);
    }
    if (rename(tmp.c_str(), req.path_local) != 0) {
      int e = errno;
      return fail(job, printf_text("failed to rename [%s] to [%s], r=%d (%s)", tmp.c_str(), req.path_local, e, strerror(e)),
                  e);
    }
    if (req.f_delete) {
      std::lock_guard<std::mutex> g(g_smb_lock);
      // The server refuses to delete a file this context still holds open.
      smbc_getFunctionClose(ctx.c)(ctx.c, remote.f);
      remote.f = nullptr;
      if (smbc_getFunctionUnlink(ctx.c)(ctx.c, url.c_str()) < 0) {
        int e = errno;
        log_msg(LOG_ERROR, "%s[%d]: smb unlink(%s) failed, r=%d (%s)", kFn, req.id, url.c_str(), e, strerror(e));
      }
    }
  } else if (req.f_delete) {
    unlink(req.path_local);
  }
  vantrel_copy(req.error, "DONE");
  log_msg(LOG_INFO, "%s[%d]: DONE", kFn, req.id);
  job_store_state(job, REQ_DONE);
  req.progress = 100;
  db_update_request_progress(&req);
  if (job->ctx) reqpool_amend(job->ctx);
  return 0;
}
