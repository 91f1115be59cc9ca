// Scaled JPEG thumbnails of an item, made by the encoder from the item's
// thumb.png and kept in the item's thumbnail cache.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "item_rpc.h"
#include "lib_ctl.h"
#include "lib_item_methods.h"
#include "log.h"
#include "meta_store.h"
#include "meta_tags.h"
#include "utils.h"
#include "xr.h"

namespace {

constexpr const char* kWho = "ctl_method_LibThumbItem";
constexpr long long kMaxSide = 1 << 16;

// What the first video stream says about its picture; the texts only serve
// the log line of a refused size.
struct source_picture {
  std::string sar, dar, width, height;
  long long w = 0, h = 0;
};

// Reads "%d:%d"; a zero part leaves the fallback.
void ratio_of(const std::string& text, int& num, int& den, int fb_num, int fb_den) {
  num = 0;
  den = 0;
  if (sscanf(text.c_str(), "%d:%d", &num, &den) != 2 || num == 0 || den == 0) {
    num = fb_num;
    den = fb_den;
  }
}

// -95 when a ratio or a size is missing, -22 when a size is zero, else 0.
int read_source(const meta_item* it, source_picture& src, const std::string& item) {
  const meta_tag_list* tags = it->tags.peek();
  const char* sar = meta_tag_get(tags, 'v', "sample_aspect_ratio", nullptr);
  const char* dar = meta_tag_get(tags, 'v', "display_aspect_ratio", nullptr);
  const char* width = meta_tag_get(tags, 'v', "width", nullptr);
  const char* height = meta_tag_get(tags, 'v', "height", nullptr);
  if (!sar || !dar || !width || !height) return -95;
  src = source_picture{sar, dar, width, height, atoll(width), atoll(height)};
  // Sizes beyond any picture count as invalid too, so the box arithmetic
  // below stays far from overflow.
  if (src.w <= 0 || src.h <= 0 || src.w > kMaxSide || src.h > kMaxSide) {
    int sn, sd, dn, dd;
    ratio_of(src.sar, sn, sd, 1, 1);
    ratio_of(src.dar, dn, dd, static_cast<int>(src.w), static_cast<int>(src.h));
    log_msg(LOG_ERROR,
            "%s: item [%s] invalid width/height or sample_aspect_ratio: width=[%s], height=[%s], w=%d, h=%d, "
            "sar=[%s], sar_num=%d, sar_den=%d, dar=[%s], dar_num=%d, dar_den=%d",
            kWho, item.c_str(), width, height, static_cast<int>(src.w), static_cast<int>(src.h), sar, sn, sd, dar,
            dn, dd);
    return -22;
  }
  return 0;
}

long long round_up4(long long v) { return (v + 3) / 4 * 4; }

// The output size: "contain" modes fit the box keeping the source's shape;
// every other mode takes the box as it is. 64-bit, so large requests
// cannot overflow the products.
void output_size(const std::string& mode, long long W, long long H, long long rw, long long rh, long long& w,
                 long long& h) {
  if (!mode.empty() && mode[0] == 'c') {
    if (rw * H - rh * W <= 0) {
      w = rw;
      h = rw * H / W;
    } else {
      h = rh;
      w = rh * W / H;
    }
    w = round_up4(w);
    h = round_up4(h);
  } else {
    w = rw;
    h = rh;
  }
}

xmlrpc_value* thumb_reply(xmlrpc_env* env, int result, const std::string& bytes) {
  xmlrpc_value* r = item_reply(env, result);
  if (r && result == 0) {
    xr_struct_set(env, r, "thumb",
                  xmlrpc_base64_new(env, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data())));
  }
  return r;
}

// The cached bytes of that name, when the item holds them.
bool cached(const meta_item* it, const std::string& name, std::string& out) {
  int size = 0;
  const char* v = meta_tag_get(it->tags.peek(), 't', name.c_str(), &size);
  if (!v) return false;
  out.assign(v, static_cast<size_t>(size));
  return true;
}

// Runs the encoder; its result, and the file's bytes on success.
int encode(const lib_ctx* ctx, const std::string& item, const std::string& dir, const std::string& name,
           const std::string& filter, std::string& bytes) {
  std::string input = dir + "/thumb.png";
  std::string output = dir + "/" + name;
  std::string log = output + ".log";
  const char* argv[] = {ctx->ffmpeg.c_str(), "-i", input.c_str(), "-vf", filter.c_str(), "-pix_fmt", "yuvj420p",
                        "-f", "image2", "-vcodec", "mjpeg", "-q:v", "1", "-y", output.c_str(), nullptr};
  char* envp[] = {nullptr};
  pid_t child = 0;
  int r = utils_spawn_wait(ctx->ffmpeg.c_str(), &child, const_cast<char* const*>(argv), envp, "/dev/null",
                           log.c_str());
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: ffmpeg(%s, vf=\"%s\") failed r=%d", kWho, item.c_str(), filter.c_str(), r);
    unlink(output.c_str());  // a partial picture must never be taken for a thumbnail
    return r;
  }
  char* data = nullptr;
  int32_t len = 0;
  r = utils_load_file(output.c_str(), &data, &len);
  if (r == 0) bytes.assign(data, static_cast<size_t>(len));
  free(data);
  if (r == 0 && bytes.empty()) {
    log_msg(LOG_ERROR, "%s: ffmpeg(%s, vf=\"%s\") wrote an empty picture", kWho, item.c_str(), filter.c_str());
    unlink(output.c_str());
    r = -ENODATA;
  }
  return r;
}

}  // namespace

xmlrpc_value* ctl_method_LibThumbItem(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  XrStr item_s, mode_s;
  int rw = 0, rh = 0;
  if (!xr_decompose(env, params, "(ssii)", item_s.out(), mode_s.out(), &rw, &rh) &&
      item_decode_failed(env,
                         "ctl_method_LibThumbItem: xmlrpc_decompose_value('item', 'mode', 'width', 'height') failed"))
    return nullptr;
  std::string item = item_s.str();
  std::string mode = mode_s.str();
  if (ctl_name_check(item)) return item_reply(env, -13, ITEM_UPPER_DIR);
  // The mode is part of a file name in the item's meta directory: a "/"
  // would lead the encoder's output elsewhere.
  if (mode.find('/') != std::string::npos || rw < 0 || rh < 0) return item_reply(env, -22);

  char name_buf[128];
  snprintf(name_buf, sizeof name_buf, "thumb_%s_%d_%d.jpg", mode.c_str(), rw, rh);
  const std::string name = name_buf;
  std::string bytes;

  // A thumbnail made before answers without waiting for a running build.
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    meta_item* it = item_find(ctx, item);
    if (it && cached(it, name, bytes)) return thumb_reply(env, 0, bytes);
  }

  std::lock_guard<std::recursive_mutex> tg(ctx->thumb_lock);
  source_picture src;
  std::string dir;
  struct stat seen {};
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    meta_item* it = item_find(ctx, item);
    if (!it) {
      log_msg(LOG_ERROR, "%s: item [%s] not found", kWho, item.c_str());
      return item_reply(env, -2, ITEM_NOT_FOUND);
    }
    // Another request may have made it while this one waited.
    if (cached(it, name, bytes)) return thumb_reply(env, 0, bytes);
    int r = read_source(it, src, item);
    if (r) return item_reply(env, r);
    dir = meta_item_dir(ctx, it->path);
    seen = it->st;
  }

  long long want_w = rw ? rw : src.w;
  long long want_h = rh ? rh : src.h;
  long long w, h;
  output_size(mode, src.w, src.h, want_w, want_h, w, h);
  char filter[128];
  snprintf(filter, sizeof filter, "scale=%lld:%lld,scale=%lld:%lld", ((src.w + w) >> 3) * 4, ((src.h + h) >> 3) * 4,
           w, h);

  int r = encode(ctx, item, dir, name, filter, bytes);
  if (r) return item_reply(env, r);

  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  meta_item* it = item_find(ctx, item);
  // An item unregistered during the build takes no cache entry, and its
  // bytes are not served: they belong to a file that is gone.
  // A file replaced meanwhile is a new item with a new meta directory.
  if (!it || it->st.st_ino != seen.st_ino || it->st.st_mtime != seen.st_mtime || it->st.st_size != seen.st_size)
    return item_reply(env, -2, ITEM_NOT_FOUND);
  if (!bytes.empty()) {
    meta_tag_list* lists = it->tags.get();
    meta_tag_push(&lists[META_TAGS_THUMBS], name.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  }
  return thumb_reply(env, 0, bytes);
}
