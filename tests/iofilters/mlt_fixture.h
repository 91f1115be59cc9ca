// Shared set-up for the filter tests: MLT started once per process with the
// engine's filters registered, RAII for the handles, clips made by ffmpeg.
#pragma once
#include <framework/mlt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mlt_handles.h"
#include "test_support.h"  // TempDir, read_file


// MLT with the engine filters registered; safe to call from every test.
mlt_repository mlt_test_repository();
ProfilePtr profile_named(const char* name);
// A profile of any size and rate, progressive, square pixels.
ProfilePtr profile_custom(int width, int height, int num, int den, int progressive = 1);


// Next frame of producer (its position advances).
FramePtr next_frame(mlt_producer producer);
// Audio of frame in the requested format (channels x samples at 48 kHz).
struct AudioBlock {
  void* buffer = nullptr;
  mlt_audio_format format = mlt_audio_s16;
  int frequency = 48000;
  int channels = 2;
  int samples = 1920;
};
AudioBlock frame_audio(mlt_frame frame, mlt_audio_format format, int channels, int samples = 1920);
// Image of frame in format at width x height.
uint8_t* frame_image(mlt_frame frame, mlt_image_format* format, int* width, int* height, int writable = 0);
