/*
 * Follows one recorded file from the attach to its consumer until the library hears of it. The
 * consumer holds one reference to the record and record_file_take hands out another, so counts and
 * paths outlast the consumer. While it runs, the gate filter notes the first timecode and ends the
 * consumer, and an event listener counts frames. record_file_take must come before the consumer is
 * closed, record_file_finish after it.
 */
#include "core_record_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core.h"
#include "log.h"
#include "vantrel_lib.h"

namespace {

// One key, two types: on the consumer it holds a heap-allocated file_ref that owns a share, on the
// gate filter a bare record_file pointer. Each reader must cast to the type of its own holder.
constexpr const char* kFileProperty = "vantrel.record_file";

using file_ref = std::shared_ptr<record_file>;

void file_ref_delete(void* p) { delete static_cast<file_ref*>(p); }

// "consumer-frame-show" comes from the file consumer's own thread after
// each frame is encoded.
void on_frame_show(mlt_properties, void* data, mlt_event_data) {
  static_cast<record_file*>(data)->frames.fetch_add(1, std::memory_order_relaxed);
}

mlt_frame gate_process(mlt_filter filter, mlt_frame frame) {
  auto* file = static_cast<record_file*>(mlt_properties_get_data(MLT_FILTER_PROPERTIES(filter), kFileProperty, nullptr));
  mlt_properties props = MLT_FRAME_PROPERTIES(frame);
  if (!mlt_properties_get_int(props, "rendered") || (file && file->closing.load())) {
    mlt_properties_set_double(props, "_speed", 0.0);
  } else if (file && !file->started.load()) {
    const char* vitc = mlt_properties_get(props, "meta.attr.vitc.markup");
    // The text is written before started is set, so another thread that sees started as true can
    // read first_vitc without a lock. It is not written again after that.
    file->first_vitc = vitc ? vitc : "";
    file->started = true;
  }
  return frame;
}

void remove_temp(const std::string& temp) {
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
    log_msg(LOG_ERROR, "%s: unlink(%s) failed, r=%d", "core_record_finish", temp.c_str(), -errno);
  }
}

}  // namespace

file_ref record_file_attach(mlt_consumer consumer, const std::string& target, const std::string& temp) {
  auto file = std::make_shared<record_file>();
  file->target = target;
  file->temp = temp;
  mlt_properties props = MLT_CONSUMER_PROPERTIES(consumer);
  // This property owns the reference and frees it through file_ref_delete. The listener and the
  // gate below hold bare pointers, which rely on it staying set.
  mlt_properties_set_data(props, kFileProperty, new file_ref(file), 0, file_ref_delete, nullptr);
  mlt_events_listen(props, file.get(), "consumer-frame-show", on_frame_show);
  // The consumer's own filters run last on every frame it takes.
  if (mlt_filter gate = mlt_filter_new()) {
    gate->process = gate_process;
    mlt_properties_set_data(MLT_FILTER_PROPERTIES(gate), kFileProperty, file.get(), 0, nullptr, nullptr);
    mlt_service_attach(MLT_CONSUMER_SERVICE(consumer), gate);
    mlt_filter_close(gate);
  }
  return file;
}

file_ref record_file_of(mlt_consumer consumer) {
  if (!consumer) return nullptr;
  auto* ref = static_cast<file_ref*>(mlt_properties_get_data(MLT_CONSUMER_PROPERTIES(consumer), kFileProperty, nullptr));
  return ref ? *ref : nullptr;
}

record_finished record_file_take(mlt_consumer consumer) {
  record_finished done;
  if (!consumer) return done;
  core_get_object_cookie(MLT_CONSUMER_SERVICE(consumer), &done.object, &done.cookie);
  done.file = record_file_of(consumer);
  return done;
}

void record_file_finish(io_ctx* ctx, const record_finished& done, bool kept) {
  const char* url = ctx->lib_url.c_str();
  const record_file* file = done.file.get();
  if (file) {
    log_msg(LOG_INFO, "%s: [%s] %d frames written from vitc [%s]", "core_record_finish", file->target.c_str(),
            file->frames.load(), file->started ? file->first_vitc.c_str() : "");
  }
  if (file && !file->temp.empty()) {
    int frames = file->frames.load();
    // A recording that ran but wrote 0 frames counts as not kept here, so an empty file never
    // replaces the target.
    if (!kept || frames == 0) {
      // The item the name stands for is left as it was.
      log_msg(LOG_INFO, "%s: nothing recorded over [%s], removing [%s]", "core_record_finish", file->target.c_str(),
              file->temp.c_str());
      remove_temp(file->temp);
      return;
    }
    // The sibling lies in the target's own directory, so the rename stays on one file system and
    // swaps the file in one step.
    if (rename(file->temp.c_str(), file->target.c_str()) != 0) {
      int r = -errno;
      log_msg(LOG_ERROR, "%s: rename(%s, %s) failed, r=%d", "core_record_finish", file->temp.c_str(),
              file->target.c_str(), r);
      remove_temp(file->temp);
      return;
    }
    log_msg(LOG_INFO, "%s: [%s] replaced by %d recorded frames", "core_record_finish", file->target.c_str(), frames);
  }
  if (done.object.empty()) return;
  if (kept) {
    int r = vantrel_lib_register_item(url, done.object.c_str());
    log_msg(LOG_INFO, "%s: vantrel_lib_register_item(%s)=%d", "core_record_finish", done.object.c_str(), r);
  } else {
    int r = vantrel_lib_delete_item(url, done.object.c_str());
    log_msg(LOG_INFO, "%s: vantrel_lib_delete_item(%s)=%d", "core_record_finish", done.object.c_str(), r);
  }
}
