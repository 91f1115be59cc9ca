/*
 * Reads a template's chunks in number order, and wraps them for the wire in a second step.
 */
#include "tmpl_chunk_io.h"
#include "tmpl_store.h"
#include "xr.h"

int tmpl_read_chunks(const std::string& root, const std::string& name, std::vector<std::string>* chunks) {
  tmpl_dir dir;
  int r = tmpl_dir_open(root, name, &dir);
  if (r != 0) return r;
  int count = 0;
  std::string bytes;
  for (int n = 0; n < TMPL_CHUNKS_MAX; n++) {
    // Chunks are numbered without gaps: the first one missing ends the template.
    if (tmpl_chunk_read(dir, tmpl_chunk_name(n), &bytes) != 0) break;
    // An empty chunk is skipped but does not end the template: data in "00" and "02" around an
    // empty "01" gives 2 chunks.
    if (bytes.empty()) continue;
    chunks->push_back(std::move(bytes));
    count++;
  }
  return count;
}

int tmpl_get_chunks(xmlrpc_env* env, const std::string& root, const std::string& name, xmlrpc_value* array) {
  std::vector<std::string> chunks;
  // On an error chunks stays empty, so the loop is passed over and r is returned.
  int r = tmpl_read_chunks(root, name, &chunks);
  for (const std::string& c : chunks) {
    XrValue item(xmlrpc_build_value(env, "(6)", reinterpret_cast<const unsigned char*>(c.data()), c.size()));
    if (env->fault_occurred) return -14;
    xmlrpc_array_append_item(env, array, item.get());
    if (env->fault_occurred) return -14;
  }
  return r;
}
