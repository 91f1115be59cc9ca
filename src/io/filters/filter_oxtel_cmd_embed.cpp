/*
 * Puts the "seq" text on the single frame whose position equals "offset", as a frame property for
 * later stages to read. Sound and picture are untouched, and without both properties the filter
 * does nothing.
 */
#include <cstdlib>

#include "engine_filters.h"
#include "log.h"

namespace {
mlt_frame oxtel_process(mlt_filter filter, mlt_frame frame) {
  mlt_properties props = MLT_FILTER_PROPERTIES(filter);
  const char* offset = mlt_properties_get(props, "offset");
  const char* seq = mlt_properties_get(props, "seq");
  if (!offset || !seq) return frame;
  // Needs equality, so a skipped frame means no command.
  if (mlt_filter_get_position(filter, frame) != std::atoi(offset)) return frame;
  log_msg(LOG_INFO, "%s: offset=[%s], seq=[%s]", "src/io/filter_oxtel_cmd_embed.c", offset, seq);
  mlt_properties_set(MLT_FRAME_PROPERTIES(frame), "meta.attr.oxtel.markup", seq);
  return frame;
}
}  // namespace

void* filter_oxtel_cmd_embed_init(mlt_profile, mlt_service_type, const char*, const void*) {
  mlt_filter filter = mlt_filter_new();
  if (filter) filter->process = oxtel_process;
  return filter;
}
