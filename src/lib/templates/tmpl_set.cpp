#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "log.h"
#include "tmpl_chunk_io.h"
#include "tmpl_store.h"
#include "xr.h"

namespace {

// The origin that the array-size failure line names, so operators can
// find it whatever the surrounding code looks like.
constexpr const char* kSetSource = "src/lib/ctl/LibTemplateSet";
constexpr int kSetLine = 35;

// Sets of concurrent requests share the "NN.tmp" names of a template; they
// go one at a time so each request's chunks land together.
std::mutex g_set_lock;

}  // namespace

int tmpl_write_chunks(const std::string& root, const std::string& name, const std::vector<std::string>& chunks) {
  tmpl_dir dir;
  int r = tmpl_dir_open(root, name, &dir);
  if (r != 0) return r;
  int count = static_cast<int>(std::min<size_t>(chunks.size(), TMPL_CHUNKS_MAX));

  std::lock_guard<std::mutex> g(g_set_lock);
  for (int n = 0; n < count; n++) {
    r = tmpl_chunk_write(dir, tmpl_chunk_name(n) + ".tmp", chunks[static_cast<size_t>(n)]);
    if (r != 0) {
      for (int k = 0; k < n; k++) unlinkat(dir.fd.get(), (tmpl_chunk_name(k) + ".tmp").c_str(), 0);
      return r;
    }
  }
  for (int n = 0; n < count; n++) {
    std::string chunk = tmpl_chunk_name(n);
    if (renameat(dir.fd.get(), (chunk + ".tmp").c_str(), dir.fd.get(), chunk.c_str()) != 0) {
      r = -errno;
      for (int k = n; k < count; k++) unlinkat(dir.fd.get(), (tmpl_chunk_name(k) + ".tmp").c_str(), 0);
      return r;
    }
  }
  tmpl_chunks_unlink(dir, count);
  tmpl_dir_sync(dir);
  return count;
}

int xmlrpc_template_set(xmlrpc_env* env, const std::string& root, const std::string& name, xmlrpc_value* chunks) {
  tmpl_dir dir;
  int r = tmpl_dir_open(root, name, &dir);
  if (r != 0) return r;

  int size = xmlrpc_array_size(env, chunks);
  if (env->fault_occurred) {
    log_msg(LOG_ERROR, "%s: xmlrpc_array_size failed: %s (%d) [%s:%d]", "xmlrpc_template_set", env->fault_string,
            env->fault_code, kSetSource, kSetLine);
    return -14;
  }
  // Every element is decoded before the disk is touched: a malformed
  // request leaves the template as it was.
  std::vector<std::string> decoded;
  int wanted = std::min(size, TMPL_CHUNKS_MAX);
  for (int i = 0; i < wanted; i++) {
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(env, chunks, i, &item);
    XrValue held(item);
    XrBytes bytes;
    if (!env->fault_occurred) xr_decompose(env, item, "(6)", bytes.out(), bytes.len_out());
    if (env->fault_occurred) {
      log_msg(LOG_ERROR, "%s: xmlrpc_array_read_item failed: %s (%d)", "xmlrpc_template_set", env->fault_string,
              env->fault_code);
      return -14;
    }
    decoded.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return tmpl_write_chunks(root, name, decoded);
}
