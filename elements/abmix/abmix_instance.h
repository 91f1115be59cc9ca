// The mixer's instance: one heap record shared by the frame loop, the
// control server, the state-save thread and the Oxtel bindings.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "abmix_state.h"
#include "matrix.h"
#include "oxtel_transport.h"

// What the connected Oxtel controllers were last told.
struct video_tallies {
  int32_t ena = 0;           // send tallies on change
  int32_t last_ab = 0;
  uint8_t last_keyers[ABMIX_KEYERS] = {};
};

struct mixer_oxtel {
  oxtel_ctx ctx;
  video_tallies tallies;
};

struct mixer_instance {
  void* control = nullptr;  // the control server
  int32_t port = 32001;
  bool ctl_loopback_any_port = false;  // tests: 127.0.0.1 on an ephemeral port

  int32_t oxtel_port = 0;
  mixer_oxtel oxtel;

  int32_t cuda_device = 0;
  void* cuda_ctx = nullptr;

  std::string matrix_path;
  vantrel_elements_matrix* matrix = nullptr;
  void* frames[MATRIX_MAX_FRAMES] = {};

  // Guards amend and state. Order: the state mutex, then the matrix or the
  // Oxtel context mutex; never the other way round.
  std::mutex state_mutex;
  uint64_t amend = 0;
  abmix_state state{};

  int32_t DSK[ABMIX_KEYERS];
  int32_t PGM = -1;
  int32_t PRV = -1;
  int32_t SRC[ABMIX_SOURCES];

  std::string state_save;

  int32_t cpu_affinity = 0;
  int32_t realtime_io = 0;
  int32_t realtime_cpu = 0;
  std::atomic<int>* stop_counter = nullptr;
  int32_t debug = 0;
  int32_t demonize = 0;
  int32_t nodemonize = 0;
  std::string last_options_file;
  std::string log_file_name = "VantrelElementsABMix.log";
  int32_t log_rotate_interval = 86400;
};

// A new instance with the defaults of every member and of the state.
mixer_instance* mixer_instance_new();
void mixer_instance_free(mixer_instance* in);
