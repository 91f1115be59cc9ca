// Our own declarations of the parts of the NDI version 3 run-time interface
// that the preview uses: the entry table returned by "NDIlib_v3_load" and
// the descriptors passed to it. Written from what the preview needs; the
// vendor runtime is not available to this project, so compatibility with
// it is untested.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef void* NDIlib_send_instance_t;

// FourCC of packed 4:2:2 as U0 Y0 V0 Y1.
constexpr int NDI_FOURCC_UYVY = 'U' | ('Y' << 8) | ('V' << 16) | ('Y' << 24);
constexpr int NDI_FRAME_FORMAT_PROGRESSIVE = 1;

struct NDIlib_send_create_t {
  const char* p_ndi_name;
  const char* p_groups;
  bool clock_video;
  bool clock_audio;
};

struct NDIlib_video_frame_v2_t {
  int xres;
  int yres;
  int FourCC;
  int frame_rate_N;
  int frame_rate_D;
  float picture_aspect_ratio;
  int frame_format_type;
  int64_t timecode;  // 100 ns units
  uint8_t* p_data;
  int line_stride_in_bytes;
  const char* p_metadata;
  int64_t timestamp;
};

struct NDIlib_audio_frame_interleaved_16s_t {
  int sample_rate;
  int no_channels;
  int no_samples;
  int64_t timecode;
  int reference_level;
  int16_t* p_data;
};

// The entry table. Slots the preview does not call are kept as opaque
// pointers so the calls it does make sit at fixed places.
struct NDIlib_v3 {
  bool (*NDIlib_initialize)(void);
  void (*NDIlib_destroy)(void);
  const char* (*NDIlib_version)(void);
  bool (*NDIlib_is_supported_CPU)(void);
  void* reserved_find[6];
  void* reserved_recv[12];
  NDIlib_send_instance_t (*NDIlib_send_create)(const NDIlib_send_create_t* create);
  void (*NDIlib_send_destroy)(NDIlib_send_instance_t instance);
  void (*NDIlib_send_send_video_v2)(NDIlib_send_instance_t instance, const NDIlib_video_frame_v2_t* frame);
  void (*NDIlib_send_send_video_async_v2)(NDIlib_send_instance_t instance, const NDIlib_video_frame_v2_t* frame);
  void* reserved_send[8];
  void (*NDIlib_util_send_send_audio_interleaved_16s)(NDIlib_send_instance_t instance,
                                                       const NDIlib_audio_frame_interleaved_16s_t* frame);
};

typedef const NDIlib_v3* (*NDIlib_v3_load_fn)(void);

}  // extern "C"

// The layout is part of the interface between the engine and a runtime
// built separately: any change here must be deliberate.
static_assert(sizeof(NDIlib_send_create_t) == 24, "send create descriptor");
static_assert(offsetof(NDIlib_video_frame_v2_t, timecode) == 32, "video timecode");
static_assert(offsetof(NDIlib_video_frame_v2_t, p_data) == 40, "video data");
static_assert(offsetof(NDIlib_video_frame_v2_t, line_stride_in_bytes) == 48, "video stride");
static_assert(sizeof(NDIlib_video_frame_v2_t) == 72, "video descriptor");
static_assert(offsetof(NDIlib_audio_frame_interleaved_16s_t, timecode) == 16, "audio timecode");
static_assert(sizeof(NDIlib_audio_frame_interleaved_16s_t) == 40, "audio descriptor");
static_assert(offsetof(NDIlib_v3, NDIlib_send_create) == 22 * sizeof(void*), "send_create slot");
static_assert(offsetof(NDIlib_v3, NDIlib_util_send_send_audio_interleaved_16s) == 34 * sizeof(void*),
              "audio send slot");

constexpr const char* NDI_LIBRARY_NAME = "libndi.so.3";
constexpr const char* NDI_RUNTIME_DIR_ENV = "NDI_RUNTIME_DIR_V3";
constexpr const char* NDI_LOAD_SYMBOL = "NDIlib_v3_load";
