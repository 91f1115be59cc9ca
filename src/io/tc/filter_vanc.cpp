#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tc_filter_state.h"

namespace {
// More packets than any frame's blanking can hold: a larger count is a
// broken source, not a reason to spin on the frame.
constexpr int kMaxPackets = 4096;
constexpr const char* kIntFields[] = {"size", "line", "did", "sdid"};
}  // namespace

mlt_frame core_filter_vanc_pass_from_nested_frame(mlt_filter, mlt_frame frame) {
  mlt_frame nested = tc_nested_frame(frame);
  if (!nested) return frame;
  mlt_properties from = MLT_FRAME_PROPERTIES(nested);
  mlt_properties to = MLT_FRAME_PROPERTIES(frame);
  const int cnt = std::clamp(mlt_properties_get_int(from, "meta.attr.vanc.cnt"), 0, kMaxPackets);
  mlt_properties_set_int(to, "meta.attr.vanc.cnt", cnt);
  char key[64];
  for (int i = 0; i < cnt; i++) {
    for (const char* field : kIntFields) {
      std::snprintf(key, sizeof key, "meta.attr.vanc.%d.%s", i, field);
      mlt_properties_set_int(to, key, mlt_properties_get_int(from, key));
    }
    std::snprintf(key, sizeof key, "meta.attr.vanc.%d.size", i);
    const int size = mlt_properties_get_int(from, key);
    std::snprintf(key, sizeof key, "meta.attr.vanc.%d.data", i);
    int stored = 0;
    const void* data = mlt_properties_get_data(from, key, &stored);
    // The size property and the stored buffer come from the source
    // separately: never read past what was stored, and tell the
    // consumer the length that was really copied.
    const int n = data ? std::max(0, std::min(size, stored)) : 0;
    if (n != size) {
      std::snprintf(key, sizeof key, "meta.attr.vanc.%d.size", i);
      mlt_properties_set_int(to, key, n);
      std::snprintf(key, sizeof key, "meta.attr.vanc.%d.data", i);
    }
    if (n == 0) continue;
    void* copy = mlt_pool_alloc(n);
    if (!copy) continue;
    std::memcpy(copy, data, size_t(n));
    mlt_properties_set_data(to, key, copy, n, mlt_pool_release, nullptr);
  }
  return frame;
}

int filter_vanc_attach_record(mlt_service service) {
  return tc_filter_attach(service, tc_filter_new(tc_links{}, core_filter_vanc_pass_from_nested_frame));
}
