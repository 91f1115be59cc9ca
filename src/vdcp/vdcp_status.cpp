#include "vdcp_status.h"

namespace {

// Byte index and mask of a code; -1 for a code outside the 30 bytes.
int byte_of(uint32_t code, uint8_t* mask) {
  int group = (code >> 16) & 0xFF;
  int byte = (code >> 8) & 0xFF;
  int bit = code & 0xFF;
  if (group < 1 || group > 5 || byte > 5 || bit > 7) return -1;
  *mask = static_cast<uint8_t>(1u << bit);
  return (group - 1) * 6 + byte;
}

}  // namespace

void status_bit_set(uint8_t* bitmap, uint32_t code, bool on) {
  uint8_t mask = 0;
  int i = byte_of(code, &mask);
  if (i < 0) return;
  if (on) {
    bitmap[i] |= mask;
  } else {
    bitmap[i] &= static_cast<uint8_t>(~mask);
  }
}

bool status_bit_test(const uint8_t* bitmap, uint32_t code) {
  uint8_t mask = 0;
  int i = byte_of(code, &mask);
  return i >= 0 && (bitmap[i] & mask);
}
