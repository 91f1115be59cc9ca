/*
 * Cuts serial input into command frames. feed() keeps an unfinished frame in pending_ for the next
 * call, and expire() drops it once kQuietMs pass without a feed().
 */
#include "vdcp_stream.h"

#include "vdcp_frame.h"

void VdcpStream::feed(const uint8_t* chunk, int length, int64_t now_ms, const Sink& on_frame, const Sink& on_junk) {
  last_ms_ = now_ms;
  if (length <= 0) return;
  if (vdcp_lookup_command(chunk, length)) {
    pending_.clear();
    on_frame(chunk, length);
    return;
  }
  pending_.insert(pending_.end(), chunk, chunk + length);
  size_t at = 0;
  const size_t size = pending_.size();
  while (at < size) {
    if (pending_[at] != VDCP_STX) {
      size_t stx = at;
      while (stx < size && pending_[stx] != VDCP_STX) ++stx;
      on_junk(pending_.data() + at, static_cast<int>(stx - at));
      at = stx;
      continue;
    }
    if (size - at < 2) break;
    // The byte count leaves out STX, itself and the checksum, so a BC of 2 needs 5 bytes.
    size_t need = static_cast<size_t>(pending_[at + 1]) + 3;
    if (size - at < need) break;
    const uint8_t* f = pending_.data() + at;
    if (vdcp_lookup_command(f, static_cast<int>(need))) {
      on_frame(f, static_cast<int>(need));
    } else {
      on_junk(f, static_cast<int>(need));
    }
    at += need;
  }
  // Erased once after the loop, because f points into pending_ while the callbacks run.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

bool VdcpStream::expire(int64_t now_ms, const Sink& on_stale) {
  if (pending_.empty() || now_ms - last_ms_ < kQuietMs) return false;
  on_stale(pending_.data(), static_cast<int>(pending_.size()));
  pending_.clear();
  return true;
}
