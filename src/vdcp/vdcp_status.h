// The VDCP status bitmap of one engine port: 30 bytes in five groups of
// six, as PORT STATUS sends them. A bit is named 0x01GGBBnn: group GG (1-5),
// byte BB in the group (0-5), bit nn.
#pragma once
#include <cstdint>

enum vdcp_status_code : uint32_t {
  VDCP_ST_IDLE = 0x01010000,
  VDCP_ST_CUE_IN_PROGRESS = 0x01010001,
  VDCP_ST_PLAY_RECORD = 0x01010002,
  VDCP_ST_STILL = 0x01010003,
  VDCP_ST_CUED = 0x01010007,
  VDCP_ST_CUE_FAILED = 0x01030101,
};

void status_bit_set(uint8_t* bitmap, uint32_t code, bool on);
bool status_bit_test(const uint8_t* bitmap, uint32_t code);
