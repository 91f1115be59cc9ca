#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "adapter.h"
#include "log.h"
#include "utils.h"

void adapter_convert_item(adapter_ctx* ctx, const adapter_deps& deps, const vantrel_meta_item* item) {
  log_msg(LOG_INFO, "%s: item->full=[%s]", "converter", item->path);
  std::string media;
  int r = deps.lib->basename_item(item->path, &media);
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: vantrel_lib_basename_item(%s) failed, r=%d", "converter", item->path, r);
    return;
  }
  std::string tmp = media + ".tmp";
  std::string out = media + ".std";
  std::string err = media + ".err";
  std::vector<std::string> args{ctx->encoder_path, "-i", media};
  args.insert(args.end(), ctx->encoder_args.begin(), ctx->encoder_args.end());
  args.push_back("-y");
  args.push_back(tmp);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  {
    // A stop that came while the item was taken: leave the media alone.
    std::lock_guard<std::mutex> g(ctx->queue_lock);
    if (ctx->stopping) return;
  }
  log_msg(LOG_INFO, "%s: executing [%s]->[%s]", "converter", media.c_str(), tmp.c_str());
  r = utils_spawn_wait(ctx->encoder_path.c_str(), &ctx->child, argv.data(), envp, out.c_str(), err.c_str());
  log_msg(LOG_INFO, "%s: done, r=%d", "converter", r);
  std::atomic_ref<pid_t>(ctx->child).store(0);
  if (r == 0) {
    // One step: the media path never goes missing, and a reader sees the
    // old media or the new one whole.
    if (rename(tmp.c_str(), media.c_str()) == 0) return;
    int e = errno;
    log_msg(LOG_ERROR, "%s: rename(%s, %s) failed, errno=%d (%s)", "converter", tmp.c_str(), media.c_str(), e,
            strerror(e));
  }
  // A failed or killed encode leaves the media as it was and no half file.
  unlink(tmp.c_str());
}

void adapter_converter(adapter_ctx* ctx, const adapter_deps& deps) {
  std::unique_lock<std::mutex> lk(ctx->queue_lock);
  while (!ctx->stopping && !(ctx->stop && ctx->stop->load())) {
    if (ctx->queue.empty()) {
      ctx->queue_cond.wait_for(lk, std::chrono::seconds(1));
      continue;
    }
    maint_item item = std::move(ctx->queue.back());
    ctx->queue.pop_back();
    lk.unlock();
    adapter_convert_item(ctx, deps, item.get());
    item.reset();
    lk.lock();
  }
}
