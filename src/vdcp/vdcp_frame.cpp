/*
 * Recognises, builds and dispatches frames by way of the rows of vdcp_table. Both decode calls
 * pass the bytes through vdcp_lookup, which checks framing and checksum (except for a reply that
 * starts with ACK or NAK) before it matches the key, and then run the row's decoder. The encode
 * calls find the row by id and hand the buffer to its encoder.
 */
#include "vdcp_frame.h"

#include <cstdio>

// The checksum is the two's complement of the byte sum from CMD-1 on, so sum and checksum add up
// to 0 modulo 256: BC 2 with bytes 0x10 0x01 sums to 0x11 and gives 0xEF. The frame must hold BC +
// 3 bytes.
int vdcp_checksum(uint8_t* frame, int mode) {
  int bc = frame[1];
  uint8_t sum = 0;
  for (int i = 2; i < bc + 2; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  uint8_t check = static_cast<uint8_t>(-sum);
  if (mode == VDCP_CHECKSUM_ENCODE) {
    frame[bc + 2] = check;
    return check;
  }
  return frame[bc + 2] == check ? 1 : 0;
}

const vdcp_row* vdcp_lookup(const uint8_t* bytes, int length, int side) {
  if (!bytes || length < 1) return nullptr;
  if (side == 1 && bytes[0] == VDCP_ACK) return vdcp_row_by_id(VDCP_ID_ACK);
  if (side == 1 && bytes[0] == VDCP_NAK) return vdcp_row_by_id(VDCP_ID_NAK);
  // This test comes before the checksum, which trusts BC to find its last byte. The shortest frame
  // has 5 bytes: BC 2 and no data.
  if (length <= 4 || bytes[0] != VDCP_STX || length != bytes[1] + 3) return nullptr;
  if (!vdcp_checksum(const_cast<uint8_t*>(bytes), VDCP_CHECKSUM_CHECK)) return nullptr;
  // The low nibble of CMD-1 is not part of the key.
  int key = (bytes[2] << 8 | bytes[3]) & 0xF0FF;
  for (const vdcp_row* row = vdcp_table; row->id; ++row) {
    if (!row->key) continue;  // ACK and NAK stand alone
    int want = side == 1 ? row->key | 0x80 : row->key;
    if (key == want) return row;
    // Bit 7 of CMD-1 marks variable IDs, so only rows that carry IDs match with it set.
    if (row->ids && key == (want | 0x8000)) return row;
  }
  return nullptr;
}

const vdcp_row* vdcp_lookup_command(const uint8_t* bytes, int length) { return vdcp_lookup(bytes, length, 0); }
const vdcp_row* vdcp_lookup_reply(const uint8_t* bytes, int length) { return vdcp_lookup(bytes, length, 1); }

const vdcp_row* vdcp_row_by_id(int id) {
  if (id <= 0) return nullptr;
  for (const vdcp_row* row = vdcp_table; row->id; ++row) {
    if (row->id == id) return row;
  }
  return nullptr;
}

int vdcp_row_id(const vdcp_row* row) { return row ? row->id : 0; }
const char* vdcp_row_name(const vdcp_row* row) { return row ? row->name : nullptr; }

int vdcp_var_ids(int id, const uint8_t* frame) {
  const vdcp_row* row = vdcp_row_by_id(id);
  return row && row->ids && frame && (frame[2] & 0x80) ? 1 : 0;
}

namespace {

// On -2 from the lookup, on -3 and for a row without a decoder, out keeps its old contents.
int decode(int id, const uint8_t* frame, int length, vdcp_fields* out, int side) {
  const vdcp_row* row = vdcp_lookup(frame, length, side);
  if (!row) return -2;
  if (row->id != id) return -3;
  vdcp_decoder entry = side == 1 ? row->decode_reply : row->decode_command;
  if (!entry) return 1;
  return entry(frame, length, row, out);
}

}  // namespace

int vdcp_decode_command(int id, const uint8_t* frame, int length, vdcp_fields* out) {
  return decode(id, frame, length, out, 0);
}

int vdcp_decode_reply(int id, const uint8_t* frame, int length, vdcp_fields* out) {
  return decode(id, frame, length, out, 1);
}

int vdcp_encode_reply(int id, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  *length = 0;
  const vdcp_row* row = vdcp_row_by_id(id);
  if (!row) return -1;
  if (!row->encode_reply) {
    buffer[0] = VDCP_ACK;
    *length = 1;
    return 1;
  }
  return row->encode_reply(row, var_ids, buffer, length, in);
}

int vdcp_encode_command(int id, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  *length = 0;
  const vdcp_row* row = vdcp_row_by_id(id);
  if (!row || !row->encode_command) return -1;
  return row->encode_command(row, var_ids, buffer, length, in);
}

// data_length must not exceed VDCP_DATA_MAX or BC would wrap. The checksum comes last because it
// covers CMD-1 and CMD-2. With 8 data bytes BC is 10 and the frame 13 bytes long.
int vdcp_frame_finish(const vdcp_row* row, int var_ids, int reply, uint8_t* buffer, int data_length) {
  buffer[0] = VDCP_STX;
  buffer[1] = static_cast<uint8_t>(data_length + 2);
  buffer[2] = static_cast<uint8_t>((row->key >> 8) | (var_ids ? 0x80 : 0));
  buffer[3] = static_cast<uint8_t>((row->key & 0xFF) | (reply ? 0x80 : 0));
  vdcp_checksum(buffer, VDCP_CHECKSUM_ENCODE);
  return data_length + 5;
}

std::string vdcp_hex(const uint8_t* bytes, int length) {
  std::string s;
  char b[8];
  for (int i = 0; i < length; ++i) {
    snprintf(b, sizeof b, " %.2X", bytes[i]);
    s += b;
  }
  return s;
}
