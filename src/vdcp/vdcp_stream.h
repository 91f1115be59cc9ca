// Reassembly of VDCP command frames from what a serial read returns: a read
// may hold part of a frame, one frame, several, or noise around them.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

class VdcpStream {
 public:
  using Sink = std::function<void(const uint8_t* bytes, int length)>;
  static constexpr int64_t kQuietMs = 500;

  // A chunk that is one whole known command frame by itself is that frame
  // (anything pending is dropped silently). Otherwise it is added to the
  // pending bytes, which are then taken apart: bytes before an STX go to
  // on_junk; once STX and BC are there and BC + 3 bytes have come, they go
  // to on_frame when they form a known command frame, else to on_junk.
  // What stays pending is one incomplete frame, at most 257 bytes.
  void feed(const uint8_t* chunk, int length, int64_t now_ms, const Sink& on_frame, const Sink& on_junk);
  // Pending bytes that stayed incomplete for kQuietMs go to on_stale and
  // are dropped; true when it happened.
  bool expire(int64_t now_ms, const Sink& on_stale);
  size_t pending() const { return pending_.size(); }

 private:
  std::vector<uint8_t> pending_;
  int64_t last_ms_ = 0;
};
