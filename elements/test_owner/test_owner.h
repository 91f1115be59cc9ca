// The stand-in matrix owner: creates the matrix and a host frame store,
// fills and ticks the matrix on command, and takes out what elements
// publish. Used where the real owner element cannot run.
#pragma once
#include <atomic>
#include <string>

#include "host_frame_store.h"
#include "matrix.h"

struct owner_config {
  std::string matrix;
  int width = 0;
  int height = 0;
  int pitch = 0;  // 0: width x bytes per pixel
  int format = 0;  // MATRIX_FORMAT_YUVA16 or 0 (BGRA)
  int rate_num = 0;
  int rate_den = 0;
  bool fields = false;
  int frames = 0;
  bool auto_tick = false;
};

// Parses the command line: 0, or the exit status after a message.
int owner_parse_options(int argc, char** argv, owner_config* cfg);

class TestOwner {
 public:
  explicit TestOwner(const owner_config& cfg) : cfg_(cfg) {}
  ~TestOwner() { stop(); }
  TestOwner(const TestOwner&) = delete;
  TestOwner& operator=(const TestOwner&) = delete;

  // Creates and fills both segments: 0, or a negative errno value.
  int start();
  // Answers one command line with one reply line (no newline).
  std::string command(const std::string& line, bool* quit);
  // Ticks at the frame rate (per field with fields) until stop is non-zero.
  void run_auto_tick(const std::atomic<int>& stop);
  // Removes both segments.
  void stop();

 private:
  std::string fill(const std::string& args);
  std::string tick(const std::string& args);
  std::string dump(const std::string& args);
  std::string stat();
  int bytes_per_pixel() const { return matrix_bytes_per_pixel(cfg_.format); }

  owner_config cfg_;
  vantrel_elements_matrix* m_ = nullptr;
  HostFrameStore store_;
};
