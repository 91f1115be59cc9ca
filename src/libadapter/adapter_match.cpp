#include "adapter.h"
#include "log.h"
#include "maint_names.h"

int is_to_convert(const adapter_ctx* ctx, const vantrel_meta_item* item) {
  log_msg(LOG_INFO, "%s: [%s] %dx%d@(num=%d/den=%d)", __func__, item->path, item->width, item->height,
          item->rate_num, item->rate_den);
  // Directories and names are compared normalised, so "news", "/news" and
  // "/news/" all hold both a scanned "news/a.mov" and a journal "/news/a.mov".
  std::string full = maint_name_normalise(item->path);
  int e = 0;
  for (const auto& dir : ctx->paths) {
    std::string d = maint_dir_normalise(dir);
    if (d != "/" && d + "/" + item->name != full) continue;
    if (ctx->width && ctx->width != item->width) ++e;
    if (ctx->height && ctx->height != item->height) ++e;
    if (ctx->rate_num && ctx->rate_num != item->rate_num) ++e;
    if (ctx->rate_den && ctx->rate_den != item->rate_den) ++e;
    if (e > 0) break;
  }
  log_msg(LOG_ERROR, "%s: e=%d", __func__, e);
  return e;
}
