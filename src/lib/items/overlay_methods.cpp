// Overlay pictures below --overlays: their paths, previews and listings.
// These methods read the tree only and take no lock.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "beneath.h"
#include "item_rpc.h"
#include "lib_ctl.h"
#include "lib_item_methods.h"
#include "log.h"
#include "utf8.h"
#include "utils.h"
#include "xr.h"

namespace {

// Lets every return path close the directory. closedir also closes the descriptor that fdopendir
// took over, and unique_ptr does not call this for null.
struct dir_closer {
  void operator()(DIR* d) const { closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// The group and name of a request: two strings, or one "group/name" split
// at its first "/" after the first character. 0, -13 for a name that
// leaves the overlays tree, or a fault.
int overlay_request(xmlrpc_env* env, xmlrpc_value* params, const char* method, std::string& group,
                    std::string& name) {
  int n = item_param_count(env, params, method);
  if (env->fault_occurred) return -22;
  XrStr g, nm;
  // The star in both formats lets further parameters pass unread.
  if (n >= 2) {
    xr_decompose(env, params, "(ss*)", g.out(), nm.out());
    group = g.str();
    name = nm.str();
  } else {
    xr_decompose(env, params, "(s*)", g.out());
    std::string one = g.str();
    // Searching from index 1 leaves a leading slash with the group: "/news/logo" gives "/news" and
    // "logo", and "news/a/b" gives "news" and "a/b". Without a later slash the name is empty.
    size_t slash = one.size() > 1 ? one.find('/', 1) : std::string::npos;
    group = slash == std::string::npos ? one : one.substr(0, slash);
    name = slash == std::string::npos ? std::string() : one.substr(slash + 1);
  }
  if (env->fault_occurred) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('group', 'name') failed", method);
    return -22;
  }
  // Checked after the split, so both request forms meet the same test. It sees only the text;
  // where links lead is left to the beneath_ calls.
  if (ctl_name_check(group) || ctl_name_check(name)) return -13;
  return 0;
}

// The overlay's directory relative to the overlays root.
std::string overlay_rel(const std::string& group, const std::string& name) {
  std::string p = group;
  // Adds a slash only if the name brings none: "news" with "logo" or "/logo" gives "news/logo".
  if (name.empty() || name[0] != '/') p += "/";
  p += name;
  return p;
}

// The full path as text, for replies and log lines. The files themselves are opened through
// overlay_rel, relative to the root.
std::string overlay_dir(const lib_ctx* ctx, const std::string& group, const std::string& name) {
  std::string p = ctx->overlays;
  if (group.empty() || group[0] != '/') p += "/";
  return p + overlay_rel(group, name);
}

// What rel is beneath the overlays root; false when it cannot be reached
// without leaving the root.
bool stat_beneath(const lib_ctx* ctx, const std::string& rel, struct stat& st) {
  // O_PATH opens the entry without reading it, so no read permission on the file is needed. fstat
  // then describes exactly the object that was reached, with no second path lookup.
  UniqueFd fd(beneath_open(ctx->overlays, rel, O_PATH));
  return fd.valid() && fstat(fd.get(), &st) == 0;
}

bool is_dir(const lib_ctx* ctx, const std::string& rel) {
  struct stat st;
  return stat_beneath(ctx, rel, st) && S_ISDIR(st.st_mode);
}

bool regular_size(const lib_ctx* ctx, const std::string& rel, int64_t& size) {
  struct stat st;
  if (!stat_beneath(ctx, rel, st) || !S_ISREG(st.st_mode)) return false;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

// The overlays of one group directory (relative to the root), each {path:
// label, name, size}; directory order, "." and ".." judged like any other
// entry.
xmlrpc_value* group_list(xmlrpc_env* env, const lib_ctx* ctx, const std::string& group, const std::string& label,
                         int& count) {
  xmlrpc_value* list = xmlrpc_array_new(env);
  // Tells the caller whether anything was listed, and is set even when the directory cannot be
  // opened.
  count = 0;
  int fd = beneath_open(ctx->overlays, group, O_RDONLY | O_DIRECTORY);
  dir_handle d(fd < 0 ? nullptr : fdopendir(fd));
  if (!d) {
    // fdopendir owns the descriptor once it succeeds, so it is closed by hand only after a
    // failure; otherwise it would be closed twice.
    if (fd >= 0) close(fd);
    // A group that cannot be opened looks like an empty one, not like an error.
    return list;
  }
  while (dirent* e = readdir(d.get())) {
    std::string entry = e->d_name;
    // XML-RPC strings are UTF-8 text, so a name with other bytes could not be put in the reply.
    if (!utf8_valid(entry.data(), entry.size())) continue;
    std::string rel = group + "/" + entry;
    int64_t size = 0, thumb_size = 0;
    // An overlay needs both pictures as regular files. The reported size is that of overlay.png;
    // thumb_size only satisfies the call.
    if (!is_dir(ctx, rel) || !regular_size(ctx, rel + "/thumb.png", thumb_size) ||
        !regular_size(ctx, rel + "/overlay.png", size))
      continue;
    xmlrpc_value* o = xmlrpc_struct_new(env);
    xr_struct_set_string(env, o, "path", label, "ctl_method_OverlaysList");
    xr_struct_set_string(env, o, "name", entry, "ctl_method_OverlaysList");
    xr_struct_set_i8(env, o, "size", size);
    xr_array_append(env, list, o);
    ++count;
  }
  return list;
}

}  // namespace

xmlrpc_value* ctl_method_LibBasenameOverlay(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  std::string group, name;
  int r = overlay_request(env, params, "ctl_method_LibBasenameOverlay", group, name);
  if (env->fault_occurred) return nullptr;
  std::string value;
  // The engine reads the picture at that path: a link out of the tree is
  // refused like "..".
  if (r == 0) {
    UniqueFd at(beneath_open(ctx->overlays, overlay_rel(group, name) + "/overlay.png", O_PATH));
    // Only a path that leads outside is refused. If the picture is merely missing, the open fails
    // with another code, r stays 0 and the path is still returned.
    if (at.get() == BENEATH_OUTSIDE) r = -13;
  }
  if (r == 0) {
    value = overlay_dir(ctx, group, name) + "/overlay.png";
    log_msg(LOG_INFO, "ctl_method_LibBasenameOverlay: dst=[%s]", value.c_str());
  }
  xmlrpc_value* reply = item_reply(env, r);
  // Sent on refusal too, as an empty string, so the reply has the same members either way.
  xr_struct_set_string(env, reply, "value", value, "ctl_method_LibBasenameOverlay");
  return reply;
}

xmlrpc_value* ctl_method_LibThumbOverlay(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  std::string group, name;
  int r = overlay_request(env, params, "ctl_method_LibThumbOverlay", group, name);
  if (env->fault_occurred) return nullptr;
  // Faults have already returned, so a nonzero r can only be the -13 of the name check.
  if (r) return item_reply(env, r, ITEM_UPPER_DIR);
  std::string filename = overlay_dir(ctx, group, name) + "/thumb.png";
  log_msg(LOG_INFO, "ctl_method_LibThumbOverlay: filename=[%s]", filename.c_str());
  std::string data;
  // Reads through the root and the relative path; filename serves the log lines alone.
  r = beneath_read_file(ctx->overlays, overlay_rel(group, name) + "/thumb.png", &data);
  if (r == BENEATH_OUTSIDE) return item_reply(env, -13, ITEM_UPPER_DIR);
  if (r) {
    log_msg(LOG_ERROR, "ctl_method_LibThumbOverlay: utils_load_file(%s) failed, r=%d", filename.c_str(), r);
    // Other read failures reach the client as their own code, without a description.
    return item_reply(env, r);
  }
  xmlrpc_value* reply = item_reply(env, 0);
  // PNG data is binary, which an XML-RPC string cannot carry, so it travels as base64.
  xr_struct_set(env, reply, "png",
                xmlrpc_base64_new(env, data.size(), reinterpret_cast<const unsigned char*>(data.data())));
  return reply;
}

xmlrpc_value* ctl_method_OverlaysList(xmlrpc_env* env, xmlrpc_value*, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  log_msg(LOG_INFO, "ctl_method_OverlaysList:");
  xmlrpc_value* groups = xmlrpc_array_new(env);
  dir_handle d(opendir(ctx->overlays.c_str()));
  // If the root cannot be opened, d is null, the loop is skipped and the reply is result 0 with an
  // empty list.
  while (d) {
    dirent* e = readdir(d.get());
    if (!e) break;
    std::string group = e->d_name;
    if (!utf8_valid(group.data(), group.size())) continue;
    // Plain files in the root are passed over, and so are links that lead out of it.
    if (!is_dir(ctx, group)) continue;
    int count = 0;
    xmlrpc_value* list = group_list(env, ctx, group, group, count);
    if (count == 0) {
      // A group without overlays is left out of the reply, so the reference to its empty list is
      // given up here.
      xmlrpc_DECREF(list);
      continue;
    }
    xmlrpc_value* g = xmlrpc_struct_new(env);
    xr_struct_set_string(env, g, "path", group, "ctl_method_OverlaysList");
    xr_struct_set(env, g, "list", list);
    xr_array_append(env, groups, g);
  }
  return item_list_reply(env, groups);
}

xmlrpc_value* ctl_method_LibListOverlays2(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  XrStr group_s;
  if (!xr_decompose(env, params, "(s)", group_s.out()) &&
      item_decode_failed(env, "ctl_method_LibListOverlays2: xmlrpc_decompose_value('group') failed"))
    return nullptr;
  std::string group = group_s.str();
  if (ctl_name_check(group)) return item_reply(env, -13, ITEM_UPPER_DIR);
  std::string dir = ctx->overlays + "/" + group;
  log_msg(LOG_INFO, "ctl_method_LibListOverlays2: path=[%s]", dir.c_str());
  // Opened only to tell a group outside the root from the rest, because group_list returns an
  // empty list for both. A missing group therefore gets result 0 and no entries.
  UniqueFd at(beneath_open(ctx->overlays, group, O_PATH));
  if (at.get() == BENEATH_OUTSIDE) return item_reply(env, -13, ITEM_UPPER_DIR);
  int count = 0;
  // The count is not used: an empty group is answered with an empty list here, while
  // ctl_method_OverlaysList drops it.
  return item_list_reply(env, group_list(env, ctx, group, group, count));
}
