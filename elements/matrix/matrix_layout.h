// The video matrix segment, byte for byte: the owner element and every
// client map the same System V segment, so each offset below is fixed and
// checked at compile time. Integers are little-endian (the host's order).
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr int32_t MATRIX_NO_FRAME = -104;          // a frame table entry without a frame
constexpr int MATRIX_MAX_FRAMES = 512;
constexpr int MATRIX_APP_SLOTS = 256;
constexpr int MATRIX_TABLE_SIZE = 64;              // inputs, outputs, routes
constexpr int MATRIX_AUDIO_SAMPLES = 2160;         // sample frames per video frame, at most
constexpr int MATRIX_AUDIO_CHANNELS = 8;
constexpr int MATRIX_SIDE_BLOCKS = 32;
constexpr int MATRIX_FORMAT_YUVA16 = 1;            // any other value: BGRA 8-bit
constexpr uint64_t MATRIX_SEGMENT_SIZE = 85519576;
constexpr int MATRIX_FTOK_ID = 77;                 // 'M'
constexpr size_t MATRIX_AUDIO_BYTES = MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS * sizeof(int16_t);

struct vantrel_elements_side_block {
  int32_t word;  // reset to 0 when the frame is handed to a writer
  uint8_t data[4096];
};

struct vantrel_elements_frame {
  int32_t refcount;
  uint8_t owner_0[20];
  int32_t pitch;
  uint8_t ipc_handle[64];  // the owner's export of the frame memory
  uint8_t owner_1[4];
  uint64_t allocated;
  int16_t audio[MATRIX_AUDIO_SAMPLES][MATRIX_AUDIO_CHANNELS];
  vantrel_elements_side_block side[MATRIX_SIDE_BLOCKS];
};

struct vantrel_elements_app_slot {
  int32_t frames_held;
  uint8_t pad_0[4];
  int64_t pid;      // 0: free slot
  char exe[256];    // not terminated when 256 bytes long
  int32_t refs[MATRIX_MAX_FRAMES];
};

struct vantrel_elements_matrix {
  int32_t shmid;
  uint8_t pad_0[4];
  int64_t owner_pid;
  int64_t size;
  pthread_mutex_t mutex;  // process-shared, recursive, robust
  pthread_cond_t cond;    // broadcast once per tick
  uint64_t tick;
  uint8_t reserved_0[16];
  uint64_t tick_time;     // CLOCK_MONOTONIC_RAW nanoseconds
  uint8_t reserved_1[8];
  int32_t width;
  int32_t height;
  int32_t fields;
  int32_t rate_num;
  int32_t rate_den;
  int32_t format;
  uint8_t reserved_2[20];
  int32_t inputs[MATRIX_TABLE_SIZE];
  int32_t input_view[MATRIX_TABLE_SIZE];
  int32_t outputs[MATRIX_TABLE_SIZE];
  int32_t routes[MATRIX_TABLE_SIZE];
  uint8_t reserved_3[2052];
  int32_t frame_count;
  uint8_t pad_1[4];
  vantrel_elements_frame frames[MATRIX_MAX_FRAMES];
  vantrel_elements_app_slot apps[MATRIX_APP_SLOTS];
  uint64_t route_generation;
};

static_assert(sizeof(pthread_mutex_t) == 40, "the segment holds a 40-byte mutex");
static_assert(sizeof(pthread_cond_t) == 48, "the segment holds a 48-byte condition variable");

static_assert(std::is_standard_layout_v<vantrel_elements_side_block>);
static_assert(sizeof(vantrel_elements_side_block) == 4100);

static_assert(std::is_standard_layout_v<vantrel_elements_frame>);
static_assert(offsetof(vantrel_elements_frame, refcount) == 0);
static_assert(offsetof(vantrel_elements_frame, pitch) == 24);
static_assert(offsetof(vantrel_elements_frame, ipc_handle) == 28);
static_assert(offsetof(vantrel_elements_frame, allocated) == 96);
static_assert(offsetof(vantrel_elements_frame, audio) == 104);
static_assert(sizeof(vantrel_elements_frame::audio) == MATRIX_AUDIO_BYTES && MATRIX_AUDIO_BYTES == 34560);
static_assert(offsetof(vantrel_elements_frame, side) == 34664);
static_assert(sizeof(vantrel_elements_frame) == 165864);

static_assert(std::is_standard_layout_v<vantrel_elements_app_slot>);
static_assert(offsetof(vantrel_elements_app_slot, frames_held) == 0);
static_assert(offsetof(vantrel_elements_app_slot, pid) == 8);
static_assert(offsetof(vantrel_elements_app_slot, exe) == 16);
static_assert(offsetof(vantrel_elements_app_slot, refs) == 272);
static_assert(sizeof(vantrel_elements_app_slot) == 2320);

static_assert(std::is_standard_layout_v<vantrel_elements_matrix>);
static_assert(offsetof(vantrel_elements_matrix, shmid) == 0);
static_assert(offsetof(vantrel_elements_matrix, owner_pid) == 8);
static_assert(offsetof(vantrel_elements_matrix, size) == 16);
static_assert(offsetof(vantrel_elements_matrix, mutex) == 24);
static_assert(offsetof(vantrel_elements_matrix, cond) == 64);
static_assert(offsetof(vantrel_elements_matrix, tick) == 112);
static_assert(offsetof(vantrel_elements_matrix, tick_time) == 136);
static_assert(offsetof(vantrel_elements_matrix, width) == 152);
static_assert(offsetof(vantrel_elements_matrix, height) == 156);
static_assert(offsetof(vantrel_elements_matrix, fields) == 160);
static_assert(offsetof(vantrel_elements_matrix, rate_num) == 164);
static_assert(offsetof(vantrel_elements_matrix, rate_den) == 168);
static_assert(offsetof(vantrel_elements_matrix, format) == 172);
static_assert(offsetof(vantrel_elements_matrix, inputs) == 196);
static_assert(offsetof(vantrel_elements_matrix, input_view) == 452);
static_assert(offsetof(vantrel_elements_matrix, outputs) == 708);
static_assert(offsetof(vantrel_elements_matrix, routes) == 964);
static_assert(offsetof(vantrel_elements_matrix, frame_count) == 3272);
static_assert(offsetof(vantrel_elements_matrix, frames) == 3280);
static_assert(offsetof(vantrel_elements_matrix, apps) == 84925648);
static_assert(offsetof(vantrel_elements_matrix, route_generation) == 85519568);
static_assert(sizeof(vantrel_elements_matrix) == MATRIX_SEGMENT_SIZE);

// Bytes per pixel of the matrix format.
inline int matrix_bytes_per_pixel(int32_t format) { return format == MATRIX_FORMAT_YUVA16 ? 8 : 4; }
