/*
 * Translates between the data bytes of a VDCP frame and a vdcp_fields record. Decoders check the
 * data length as they go and return 1, or -2 when the data ends too early, in which case the
 * record may be partly filled. Encoders write their data from index 4 of the caller's buffer,
 * which must have room for the whole frame, and end in finish, which has the frame completed
 * around it. The ID form, variable or fixed, comes from the top bit of byte 2 when decoding and
 * from var_ids when encoding.
 */
#include "vdcp_fields.h"

#include <algorithm>
#include <cstring>

// Returns the bytes written. The variable form is a length byte and the text, so an empty ID is a
// single zero byte; the fixed form has the same size for any text, so "CLIP1" goes out with three
// spaces behind it. Longer texts are cut without notice.
int vdcp_id_put(uint8_t* buffer, const std::string& text, int var_ids) {
  if (var_ids) {
    int n = static_cast<int>(std::min<size_t>(text.size(), VDCP_ID_MAX));
    buffer[0] = static_cast<uint8_t>(n);
    memcpy(buffer + 1, text.data(), n);
    return n + 1;
  }
  int n = static_cast<int>(std::min<size_t>(text.size(), VDCP_FIXED_ID));
  memset(buffer, ' ', VDCP_FIXED_ID);
  memcpy(buffer, text.data(), n);
  return VDCP_FIXED_ID;
}

// Returns the bytes the ID takes up in the data, not the length of text, so that a caller can step
// to the next field.
int vdcp_id_get(std::string* text, const uint8_t* buffer, int avail, int var_ids) {
  if (var_ids) {
    // The length byte may be read only once avail is known to be at least 1.
    if (avail < 1 || avail < 1 + buffer[0]) return -2;
    int n = buffer[0];
    text->assign(reinterpret_cast<const char*>(buffer + 1), n);
    // The text ends at its given length, or at a NUL inside it.
    text->resize(strnlen(text->c_str(), n));
    return n + 1;
  }
  if (avail < VDCP_FIXED_ID) return -2;
  // Only blanks at the end are padding; inner ones stay, and a field of blanks gives an empty
  // text.
  int n = VDCP_FIXED_ID;
  while (n > 0 && buffer[n - 1] == ' ') --n;
  text->assign(reinterpret_cast<const char*>(buffer), n);
  // The cut at a NUL comes after the strip, so blanks in front of a NUL are kept.
  text->resize(strnlen(text->c_str(), n));
  return VDCP_FIXED_ID;
}

int vdcp_int_put(uint8_t* buffer, uint32_t value) {
  // Lowest byte first on any host: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * i));
  return 4;
}

int vdcp_int_get(uint32_t* value, const uint8_t* buffer) {
  *value = 0;
  // Widened to unsigned first, since a byte of 0x80 or more shifted by 24 does not fit a signed
  // int.
  for (int i = 0; i < 4; ++i) *value |= static_cast<uint32_t>(buffer[i]) << (8 * i);
  return 4;
}

namespace vdcp_codec {
namespace {

// The data part of a recognised frame: from index 4, BC - 2 bytes.
struct Data {
  // Points into the frame, so it is valid only as long as the frame buffer.
  const uint8_t* p;
  int n;
  int var_ids;
};

// Takes off four bytes in front and one behind: a frame of 9 bytes has 4 data bytes. A shorter
// frame gives n = 0, which the decoders' length checks then refuse. At least three bytes must be
// there, as frame[2] is read in any case.
Data data_of(const uint8_t* frame, int length) {
  int n = length - 5;
  return {frame + 4, n < 0 ? 0 : n, (frame[2] & 0x80) ? 1 : 0};
}

// data_length counts from buffer + 4. reply is 1 from the encoders of replies and 0 from those of
// commands.
int finish(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, int data_length, int reply) {
  *length = vdcp_frame_finish(row, var_ids, reply, buffer, data_length);
  return 1;
}

int dec_byte(const uint8_t* frame, int length, int* out) {
  Data d = data_of(frame, length);
  if (d.n < 1) return -2;
  *out = d.p[0];
  return 1;
}

int enc_byte(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, int value, int reply) {
  // Only the low eight bits go out: 0x1FF is sent as 0xFF.
  buffer[4] = static_cast<uint8_t>(value);
  return finish(row, var_ids, buffer, length, 1, reply);
}

// Copies n bytes of a field and moves on; false when the data ends first.
bool take(const Data& d, int* at, uint8_t* out, int n) {
  // Tested before the copy, so a refused field leaves both *at and out as they were.
  if (*at + n > d.n) return false;
  memcpy(out, d.p + *at, n);
  *at += n;
  return true;
}

}  // namespace

int enc_none(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields&) {
  return finish(row, var_ids, buffer, length, 0, 0);
}

// This pair and the three after it share a layout of one byte and differ only in the field it
// belongs to.
int dec_byte_mode(const uint8_t* f, int len, const vdcp_row*, vdcp_fields* out) { return dec_byte(f, len, &out->mode); }
int enc_byte_mode(const vdcp_row* row, int v, uint8_t* b, int* len, vdcp_fields& in) {
  return enc_byte(row, v, b, len, in.mode, 0);
}
int dec_byte_port(const uint8_t* f, int len, const vdcp_row*, vdcp_fields* out) { return dec_byte(f, len, &out->port); }
int enc_byte_port(const vdcp_row* row, int v, uint8_t* b, int* len, vdcp_fields& in) {
  return enc_byte(row, v, b, len, in.port, 0);
}
int dec_byte_map(const uint8_t* f, int len, const vdcp_row*, vdcp_fields* out) { return dec_byte(f, len, &out->map); }
int enc_byte_map(const vdcp_row* row, int v, uint8_t* b, int* len, vdcp_fields& in) {
  return enc_byte(row, v, b, len, in.map, 0);
}
int dec_byte_pos_type(const uint8_t* f, int len, const vdcp_row*, vdcp_fields* out) {
  return dec_byte(f, len, &out->pos_type);
}
int enc_byte_pos_type(const vdcp_row* row, int v, uint8_t* b, int* len, vdcp_fields& in) {
  return enc_byte(row, v, b, len, in.pos_type, 0);
}

int dec_id(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  return vdcp_id_get(&out->id, d.p, d.n, d.var_ids) < 0 ? -2 : 1;
}

int enc_id(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  return finish(row, var_ids, buffer, length, vdcp_id_put(buffer + 4, in.id, var_ids), 0);
}

int dec_id_with_data(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  int n = vdcp_id_get(&out->id, d.p, d.n, d.var_ids);
  // The two values move with the ID: a variable "AB" takes 3 bytes, so start is at data offset 3,
  // dur at 7, and 11 bytes are needed.
  if (n < 0 || n + 8 > d.n) return -2;
  vdcp_int_get(&out->start, d.p + n);
  vdcp_int_get(&out->dur, d.p + n + 4);
  return 1;
}

int enc_id_with_data(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  // A variable ID is kept short enough for the two values behind it.
  std::string id = in.id.substr(0, VDCP_DATA_MAX - 9);
  // The nine bytes held back are the length byte and four each for start and dur.
  int n = vdcp_id_put(buffer + 4, id, var_ids);
  n += vdcp_int_put(buffer + 4 + n, in.start);
  n += vdcp_int_put(buffer + 4 + n, in.dur);
  return finish(row, var_ids, buffer, length, n, 0);
}

// RECORD INIT (WITH DATA) read their values at the fixed offsets 8 and 12,
// where they follow a fixed-form ID, whatever form the ID has.
int dec_record_init(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  // The size of the ID serves only to spot a failure here. The 12 bytes are eight for the ID area
  // and four for start.
  if (vdcp_id_get(&out->id, d.p, d.n, d.var_ids) < 0 || d.n < 12) return -2;
  vdcp_int_get(&out->start, d.p + 8);
  return 1;
}

int enc_record_init(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  std::string id = var_ids ? in.id.substr(0, 7) : in.id;  // keeps the value at offset 8
  uint8_t* data = buffer + 4;
  int n = vdcp_id_put(data, id, var_ids);
  // Clears the gap a short variable ID leaves, so that no old buffer bytes go out: "CLIP" takes 5
  // bytes and three zeros follow. A fixed ID leaves no gap.
  memset(data + n, 0, 8 - (n > 8 ? 8 : n));
  vdcp_int_put(data + 8, in.start);
  return finish(row, var_ids, buffer, length, 12, 0);
}

int dec_record_init_with_data(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  // Eight bytes of ID area, then four each for start and dur.
  if (vdcp_id_get(&out->id, d.p, d.n, d.var_ids) < 0 || d.n < 16) return -2;
  vdcp_int_get(&out->start, d.p + 8);
  vdcp_int_get(&out->dur, d.p + 12);
  return 1;
}

int enc_record_init_with_data(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length,
                              vdcp_fields& in) {
  // Seven characters and their length byte just fill the eight bytes in front of start.
  std::string id = var_ids ? in.id.substr(0, 7) : in.id;
  uint8_t* data = buffer + 4;
  int n = vdcp_id_put(data, id, var_ids);
  memset(data + n, 0, 8 - (n > 8 ? 8 : n));
  vdcp_int_put(data + 8, in.start);
  vdcp_int_put(data + 12, in.dur);
  return finish(row, var_ids, buffer, length, 16, 0);
}

int dec_open_port(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  if (d.n < 2) return -2;
  out->port = d.p[0];
  out->port_sec = d.p[1];
  return 1;
}

int enc_open_port(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  buffer[4] = static_cast<uint8_t>(in.port);
  buffer[5] = static_cast<uint8_t>(in.port_sec);
  return finish(row, var_ids, buffer, length, 2, 0);
}

int dec_open_port_reply(const uint8_t* f, int len, const vdcp_row*, vdcp_fields* out) {
  return dec_byte(f, len, &out->reply);
}
int enc_open_port_reply(const vdcp_row* row, int v, uint8_t* b, int* len, vdcp_fields& in) {
  return enc_byte(row, v, b, len, in.reply, 1);
}

int dec_id_list_reply(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  if (d.n < 2) return -2;
  // High byte first, unlike the 32-bit values: 01 02 reads as 258.
  out->count = d.p[0] << 8 | d.p[1];
  out->ids.clear();
  // The IDs run to the end of the data. Each takes at least one byte, so the loop ends; a fragment
  // at the end fails the whole reply, with the IDs before it already in out->ids.
  for (int at = 2; at < d.n;) {
    std::string id;
    int n = vdcp_id_get(&id, d.p + at, d.n - at, d.var_ids);
    if (n < 0) return -2;
    out->ids.push_back(id);
    at += n;
  }
  return 1;
}

// Sends the IDs that fit into one frame; those left out count as still to
// come, so a controller asks for them with the next NEXT. A variable ID too
// long for a frame of its own is cut to fit, so the list always moves on.
int enc_id_list_reply(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  // The first two data bytes are kept for the count, which is known only after the loop.
  int at = 2;
  int sent = 0;
  for (const std::string& id : in.ids) {
    if (sent == VDCP_LIST_BATCH) break;
    int need = var_ids ? 1 + static_cast<int>(std::min<size_t>(id.size(), VDCP_ID_MAX)) : VDCP_FIXED_ID;
    if (at + need > VDCP_DATA_MAX) {
      if (sent > 0) break;
      // Reached only with nothing sent, so at is still 2 and the text gets VDCP_DATA_MAX - 3
      // characters behind its length byte.
      at += vdcp_id_put(buffer + 4 + at, id.substr(0, VDCP_DATA_MAX - at - 1), var_ids);
      ++sent;
      break;
    }
    at += vdcp_id_put(buffer + 4 + at, id, var_ids);
    ++sent;
  }
  // If two of three IDs go out and more is 5, count is 6.
  int count = in.more + static_cast<int>(in.ids.size()) - sent;
  // Two bytes carry no more; without the cap 65536 would go out as 0 and look like the end of the
  // list.
  if (count > 0xFFFF) count = 0xFFFF;
  buffer[4] = static_cast<uint8_t>(count >> 8);
  buffer[5] = static_cast<uint8_t>(count);
  // in is also an output: it tells the caller how many IDs really went out.
  in.sent = sent;
  in.count = count;
  return finish(row, var_ids, buffer, length, at, 1);
}

namespace {
// The PORT STATUS fields selected by the map: (bit, group, bytes).
struct StatusField {
  // Counted from 1: group g has its six-byte slot at status + (g - 1) * 6.
  int group;
  int bytes;
};
// Used by decoder and encoder alike, so both agree on order and widths. Bits 0x20 and 0x40 select
// nothing alone, they widen groups 3 and 2: map 0x25 gives two bytes of group 1 and six of group
// 3. out needs room for five entries.
int status_fields(int map, StatusField* out) {
  int n = 0;
  if (map & 0x01) out[n++] = {1, 2};
  if (map & 0x02) out[n++] = {2, (map & 0x40) ? 2 : 1};
  if (map & 0x04) out[n++] = {3, (map & 0x20) ? 6 : 3};
  if (map & 0x08) out[n++] = {4, 1};
  if (map & 0x10) out[n++] = {5, 4};
  return n;
}
}  // namespace

int dec_port_status_reply(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  if (d.n < 1) return -2;
  out->map = d.p[0];
  // Groups the map leaves out, and the rest of a slot filled by a short form, read as zero.
  memset(out->status, 0, sizeof out->status);
  StatusField fields[5];
  int at = 1;
  for (int i = 0, n = status_fields(out->map, fields); i < n; ++i) {
    if (!take(d, &at, out->status + (fields[i].group - 1) * 6, fields[i].bytes)) return -2;
  }
  return 1;
}

int enc_port_status_reply(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  uint8_t* data = buffer + 4;
  data[0] = static_cast<uint8_t>(in.map);
  int at = 1;
  StatusField fields[5];
  for (int i = 0, n = status_fields(in.map, fields); i < n; ++i) {
    // Slots are apart in status but packed in the frame: map 0x05 sends the map, two bytes of
    // group 1 and three of group 3, six in all.
    memcpy(data + at, in.status + (fields[i].group - 1) * 6, fields[i].bytes);
    at += fields[i].bytes;
  }
  return finish(row, var_ids, buffer, length, at, 1);
}

int dec_position_reply(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  // One byte of pos_type and four of tc.
  if (d.n < 5) return -2;
  out->pos_type = d.p[0];
  vdcp_int_get(&out->tc, d.p + 1);
  return 1;
}

int enc_position_reply(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  buffer[4] = static_cast<uint8_t>(in.pos_type);
  vdcp_int_put(buffer + 5, in.tc);
  return finish(row, var_ids, buffer, length, 5, 1);
}

int dec_active_id_reply(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  if (d.n < 1) return -2;
  out->active = d.p[0];
  // The ID field must be there whatever active says, if only as the zero length byte of an empty
  // variable ID.
  return vdcp_id_get(&out->id, d.p + 1, d.n - 1, d.var_ids) < 0 ? -2 : 1;
}

int enc_active_id_reply(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  buffer[4] = static_cast<uint8_t>(in.active);
  return finish(row, var_ids, buffer, length, 1 + vdcp_id_put(buffer + 5, in.id, var_ids), 1);
}

int dec_device_type_reply(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  if (d.n < 16) return -2;
  // A text that fills all 16 bytes has no NUL behind it, so the search is bounded.
  out->text.assign(reinterpret_cast<const char*>(d.p), strnlen(reinterpret_cast<const char*>(d.p), 16));
  return 1;
}

int enc_device_type_reply(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  memset(buffer + 4, 0, 16);
  memcpy(buffer + 4, in.text.data(), std::min<size_t>(in.text.size(), 16));
  return finish(row, var_ids, buffer, length, 16, 1);
}

int dec_syst_status_reply(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  if (d.n < 1) return -2;
  int map = out->map = d.p[0];
  vdcp_syst_status& s = out->syst;
  // Back to its defaults first, as value is built below by shifting into what it holds.
  s = vdcp_syst_status();
  int at = 1;
  if (map & 0x01) {
    // Bit 0x40 switches the form: first and second grow from four bytes to six, while value
    // shrinks from four to two.
    int n = (map & 0x40) ? 6 : 4;
    if (!take(d, &at, s.first, n) || !take(d, &at, s.second, n)) return -2;
  }
  if (map & 0x02) {
    uint8_t v[4] = {};
    int n = (map & 0x40) ? 2 : 4;
    if (!take(d, &at, v, n)) return -2;
    // High byte first, unlike vdcp_int_get: 00 00 01 2C gives 300.
    for (int i = 0; i < n; ++i) s.value = s.value << 8 | v[i];
  }
  if ((map & 0x04) && !take(d, &at, &s.third, 1)) return -2;
  if ((map & 0x08) && (!take(d, &at, s.fourth, 2) || !take(d, &at, s.fifth, 4))) return -2;
  // Bit 0x04 stands for two bytes that are not neighbours: sixth follows the 0x08 block. Map 0x0C
  // thus takes 9 bytes: map, third, two of fourth, four of fifth, sixth.
  if ((map & 0x04) && !take(d, &at, &s.sixth, 1)) return -2;
  return 1;
}

// The parts must go out in the order dec_syst_status_reply takes them. The longest layout, map
// 0x4F, has 23 data bytes.
int enc_syst_status_reply(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  uint8_t* data = buffer + 4;
  int map = in.map;
  const vdcp_syst_status& s = in.syst;
  int at = 0;
  data[at++] = static_cast<uint8_t>(map);
  if (map & 0x01) {
    int n = (map & 0x40) ? 6 : 4;
    memcpy(data + at, s.first, n);
    memcpy(data + at + n, s.second, n);
    at += 2 * n;
  }
  if (map & 0x02) {
    int n = (map & 0x40) ? 2 : 4;
    // In the two-byte form only the low 16 bits are sent: 70000 goes out as 4464.
    for (int i = n - 1; i >= 0; --i) data[at++] = static_cast<uint8_t>(s.value >> (8 * i));
  }
  if (map & 0x04) data[at++] = s.third;
  if (map & 0x08) {
    memcpy(data + at, s.fourth, 2);
    memcpy(data + at + 2, s.fifth, 4);
    at += 6;
  }
  if (map & 0x04) data[at++] = s.sixth;
  return finish(row, var_ids, buffer, length, at, 1);
}

int dec_tc_reply(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  if (d.n < 4) return -2;
  vdcp_int_get(&out->tc, d.p);
  return 1;
}

int enc_tc_reply(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  vdcp_int_put(buffer + 4, in.tc);
  return finish(row, var_ids, buffer, length, 4, 1);
}

int dec_id_request_reply(const uint8_t* frame, int length, const vdcp_row*, vdcp_fields* out) {
  Data d = data_of(frame, length);
  if (d.n < 3) return -2;
  memset(out->id_reply, 0, sizeof out->id_reply);
  // The fourth byte is optional and stays 0 when the reply has only three.
  memcpy(out->id_reply, d.p, d.n >= 4 ? 4 : 3);
  return 1;
}

int enc_id_request_reply(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in) {
  // A zero fourth byte is left off, which the decoder reads back as the same zero.
  int n = in.id_reply[3] ? 4 : 3;
  memcpy(buffer + 4, in.id_reply, n);
  return finish(row, var_ids, buffer, length, n, 1);
}

}  // namespace vdcp_codec
