// Template insertion: the library builds a document from a template with
// the engine's mode variables added, and the engine plays it. The build and
// the cue registration run without the engine mutex; the reply is always
// {"result"}, whatever failed on the way.
#include <sys/stat.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <cstdlib>
#include <cstring>

#include "ctl_internal.h"
#include "ctl_record.h"
#include "global_client.h"
#include "log.h"
#include "utils.h"
#include "xr.h"

namespace {

io_ctx* ctx_of(void* data) { return static_cast<io_ctx*>(data); }

// Takes the negative result as it stands: -14 gives the text of errno 14. The returned pointer is
// used rather than buf, because the GNU strerror_r may answer with a string of its own and leave
// buf untouched.
std::string err_text(int r) {
  char buf[128];
  return strerror_r(-r, buf, sizeof buf);
}

// The engine's mode variables of `template_metas`, added to the caller's.
void template_metas(xmlrpc_env* env, io_ctx* ctx, xmlrpc_value* metas) {
  std::string mode = io_setting(ctx, "mode");
  // These values stand when no profile is found for the mode, and the metas then say "@1/1" and
  // "0". A profile with 16:15 pixels gives "@16/15".
  int num = 1, den = 1, progressive = 0;
  if (mlt_profile p = mlt_profile_init(mode.c_str())) {
    num = p->sample_aspect_num;
    den = p->sample_aspect_den;
    progressive = p->progressive;
    mlt_profile_close(p);
  }
  char par[64], prog[16];
  snprintf(par, sizeof par, "@%d/%d", num, den);
  snprintf(prog, sizeof prog, "%d", progressive);
  xr_struct_set_string(env, metas, "VantrelIO.mode_name", mode);
  xr_struct_set_string(env, metas, "VantrelIO.mode_par", par);
  xr_struct_set_string(env, metas, "VantrelIO.progressive", prog);
}

// Asks the library for the document; its path, or a negative result.
int template_build(io_ctx* ctx, const char* fn, const char* name, const char* cookie, int m_in, int m_out,
                   xmlrpc_value* assets, xmlrpc_value* metas, std::string* path) {
  // A fault of the library call stays in this local environment and ends as a log line and a
  // negative result, apart from the environment of the request.
  XrEnv env;
  XrValue args(xmlrpc_build_value(env.get(), "(ssiiVV)", name, cookie, m_in, m_out, assets, metas));
  if (env.failed()) return -14;
  const char* method = "VantrelLib.LibTemplateBuild";
  XrValue reply(global_client_relay(env.get(), ctx->lib_url, method, args.get()));
  if (env.failed()) {
    log_msg(LOG_ERROR, "%s:%d: xmlrpc_client_call(%s, %s) failed: %s (%d)", fn, __LINE__, ctx->lib_url.c_str(), method,
            env.text(), env.code());
    return -14;
  }
  int r = 0;
  // The result is read alone first, with other members ignored, so a refusal that carries no
  // "value" still yields the library's own negative code rather than -14.
  if (!xr_decompose(env.get(), reply.get(), "{s:i,*}", "result", &r)) {
    log_msg(LOG_ERROR, "%s:%d: xmlrpc_decompose_value failed: %s (%d)", fn, __LINE__, env.text(), env.code());
    return -14;
  }
  if (r < 0) {
    log_msg(LOG_ERROR, "%s:%d: %s return %d (%s)", fn, __LINE__, method, r, err_text(r).c_str());
    return r;
  }
  XrStr value;
  if (!xr_decompose(env.get(), reply.get(), "{s:s,*}", "value", value.out())) {
    log_msg(LOG_ERROR, "%s:%d: xmlrpc_decompose_value failed: %s (%d)", fn, __LINE__, env.text(), env.code());
    return -14;
  }
  *path = value.str();
  return 0;
}

// The library answers with a path; only a regular file directly inside the
// temporary directory is ours to delete, never a link and nothing elsewhere.
void delete_document(const char* fn, const std::string& path) {
  const char* tmp = getenv("TEMP");
  // An unset or empty TEMP falls back to /tmp. Trailing slashes go, so that "/tmp/" compares equal
  // to the parent cut from "/tmp/a.xml".
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? "" : path.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  struct stat st;
  // The comparison is on the text alone, so "/tmp/sub/a.xml" and "/tmp/x/../a.xml" are both kept.
  // lstat looks at a link itself instead of its target, and st is read only once lstat has filled
  // it.
  if (parent != dir || base.empty() || base == "." || base == ".." || lstat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    log_msg(LOG_ERROR, "%s: [%s] is not a document of %s, kept", fn, path.c_str(), dir.c_str());
    return;
  }
  if (unlink(path.c_str()) != 0) log_msg(LOG_ERROR, "%s: unlink(%s) failed: %s", fn, path.c_str(), strerror(errno));
}

// Runs the whole insertion: adds the mode variables to metas in place, has the library build the
// document, inserts its path into the playlist and removes the file. The append method passes -1
// as idx. A failed build skips all the steps after it, leaving just the timing line.
int insert_template(io_ctx* ctx, const char* fn, int idx, const char* name, int m_in, int m_out, xmlrpc_value* assets,
                    xmlrpc_value* metas, const char* cookie) {
  long long t0 = utils_now_ms();
  XrEnv env;
  template_metas(env.get(), ctx, metas);
  std::string path;
  int r = env.failed() ? -14 : template_build(ctx, fn, name, cookie, m_in, m_out, assets, metas, &path);
  if (r >= 0) {
    log_msg(LOG_INFO, "%s: will insert [%s] at %d [%s]", fn, path.c_str(), idx, cookie);
    // The caller's m_in and m_out went to the library with the build; the playlist call gets -1
    // for both.
    r = ctl_playlist_insert_file(ctx, idx, path.c_str(), name, -1, -1, cookie);
    log_msg(LOG_INFO, "%s: core_playlist_insert_file=%d", fn, r);
    if (r >= 0) ctl_register_cue(ctx, name);
    // The delete has to follow the insertion, which is handed the path, and it is attempted even
    // if the insertion failed. The debug setting keeps the document.
    if (!ctx->common.debug) delete_document(fn, path);
  }
  log_msg(LOG_INFO, "%s: finished in %lld milisec", fn, ctl_elapsed_ms(t0));
  return r;
}

// Whatever fault is left after the decoding is cleared: the caller always
// gets the result.
xmlrpc_value* reply(xmlrpc_env* env, const char* fn, int r) {
  if (env->fault_occurred) {
    // The result struct is built with this same env, so an old fault has to go first: clean frees
    // its text and init makes env usable again.
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
    log_msg(LOG_ERROR, "%s:%d REINIT_ENVP occured", fn, __LINE__);
  }
  return xr_result_struct(env, r);
}

xmlrpc_value* ctl_method_PlaylistInsertTemplate(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, m_in = 0, m_out = 0;
  XrStr name, cookie;
  XrValue assets, metas;
  if (!xr_decompose(env, params, "(isiiASs)", &idx, name.out(), &m_in, &m_out, assets.out(), metas.out(),
                    cookie.out())) {
    log_msg(LOG_ERROR, "%s:%d: xmlrpc_decompose_value(idx, name, m_in, m_out, assets, metas, cookie) failed", __func__,
            __LINE__);
    return nullptr;
  }
  // The cut strings are temporaries that live until the call returns, so insert_template may use
  // the pointers but must not keep them.
  int r = insert_template(ctx_of(data), __func__, idx, ctl_cut(name.c_str()).c_str(), m_in, m_out, assets.get(),
                          metas.get(), ctl_cut(cookie.c_str()).c_str());
  return reply(env, __func__, r);
}

xmlrpc_value* ctl_method_PlaylistAppendTemplate(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int m_in = 0, m_out = 0;
  XrStr name, cookie;
  XrValue assets, metas;
  if (!xr_decompose(env, params, "(siiASs)", name.out(), &m_in, &m_out, assets.out(), metas.out(), cookie.out())) {
    log_msg(LOG_ERROR, "%s:%d: xmlrpc_decompose_value(name, m_in, m_out, assets, metas, cookie) failed", __func__,
            __LINE__);
    return nullptr;
  }
  int r = insert_template(ctx_of(data), __func__, -1, ctl_cut(name.c_str()).c_str(), m_in, m_out, assets.get(),
                          metas.get(), ctl_cut(cookie.c_str()).c_str());
  return reply(env, __func__, r);
}

}  // namespace

void ctl_template_methods(std::vector<rpc_method>* out) {
  out->push_back({"VantrelIO.PlaylistAppendTemplate", ctl_method_PlaylistAppendTemplate});
  out->push_back({"VantrelIO.PlaylistInsertTemplate", ctl_method_PlaylistInsertTemplate});
}
