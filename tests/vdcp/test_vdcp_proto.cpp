// VDCP frames, the command table, the dispatchers, the field codecs and the
// stream reassembly, without any line or service.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "vdcp_fields.h"
#include "vdcp_frame.h"
#include "vdcp_hex.h"
#include "vdcp_stream.h"

namespace {

const vdcp_row* cmd(const std::string& hex) {
  auto b = hexbytes(hex);
  return vdcp_lookup_command(b.data(), static_cast<int>(b.size()));
}
const vdcp_row* rep(const std::string& hex) {
  auto b = hexbytes(hex);
  return vdcp_lookup_reply(b.data(), static_cast<int>(b.size()));
}

// The fields are taken by non-const reference because the encoder writes back to them, for example
// the number of IDs sent. Its status is not returned here; a failed encode leaves n at 0, so the
// text holds no bytes.
std::string reply_of(int id, int var_ids, vdcp_fields& f) {
  uint8_t buf[VDCP_FRAME_MAX];
  int n = -1;
  vdcp_encode_reply(id, var_ids, buf, &n, f);
  return hexstr(buf, n);
}

TEST(VdcpTable, RowsIdsNamesAndFlags) {
  std::set<int> keys;
  int rows = 0;
  // The row with id 0 ends the table. Ids run from 1 without gaps, so the row for an id sits at
  // index id - 1 and the end mark at index 68.
  for (const vdcp_row* r = vdcp_table; r->id; ++r) {
    ++rows;
    EXPECT_EQ(rows, r->id);
    EXPECT_EQ(r->id <= 50 ? 1 : 0, r->ack) << r->name;
    // The last two rows, 67 and 68, are exempt from the name and key checks; row 67 has an empty
    // name.
    if (r->id <= 66) {
      EXPECT_EQ(0, std::string(r->name).rfind("VDCP_CMD_", 0)) << r->name;
      EXPECT_TRUE(keys.insert(r->key).second) << r->name;  // keys are unique
    }
  }
  EXPECT_EQ(68, rows);
  EXPECT_EQ(0, vdcp_table[68].id);
  EXPECT_STREQ("VDCP_CMD_AUDDIO_OUT_LEVEL", vdcp_row_name(vdcp_row_by_id(40)));
  EXPECT_STREQ("VDCP_CMD_MULTI_PORT_STATUS_REQUEST", vdcp_row_name(vdcp_row_by_id(66)));
  EXPECT_STREQ("", vdcp_row_name(vdcp_row_by_id(67)));
  // A key is the first command byte followed by the second, without their flag bits: 20 78 here,
  // although the variable-ID form of this command is sent as A0 78.
  EXPECT_EQ(0x2078, vdcp_row_by_id(VDCP_ID_APPEND_WITH_DATA)->key);
  EXPECT_EQ(nullptr, vdcp_row_by_id(0));
  EXPECT_EQ(nullptr, vdcp_row_by_id(69));
  EXPECT_EQ(0, vdcp_row_id(nullptr));
  EXPECT_EQ(nullptr, vdcp_row_name(nullptr));
}

TEST(VdcpFrame, ChecksumAndLookup) {
  auto stop = hexbytes("02 02 10 00 F0");
  // The checksum makes the bytes after the count add up to zero modulo 256: 10 + 00 = 10, and 100
  // - 10 = F0 in hex. Check mode returns 1 on a match.
  EXPECT_EQ(1, vdcp_checksum(stop.data(), VDCP_CHECKSUM_CHECK));
  // Wiped so that encode mode has to work the byte out; it both stores the byte and returns it.
  stop[4] = 0;
  EXPECT_EQ(0xF0, vdcp_checksum(stop.data(), VDCP_CHECKSUM_ENCODE));
  EXPECT_EQ(0xF0, stop[4]);

  // Bit 7 of the second command byte marks a reply, so 30 85 answers 30 05. Bit 7 of the first
  // marks a variable-length ID and is accepted only on rows that carry IDs. A lookup takes exactly
  // one whole frame: a byte too many finds no row, just as a wrong checksum does.
  struct Case {
    const char* hex;
    int command;  // row id on the command side, 0 for none
    int reply;    // row id on the reply side
  } cases[] = {
      {"02 02 10 00 F0", VDCP_ID_STOP, 0},
      {"02 02 10 00 F1", 0, 0},                      // checksum
      {"02 02 1F 00 E1", VDCP_ID_STOP, 0},           // low nibble of CMD-1 ignored
      {"02 02 10 00 F0 00", 0, 0},                   // trailing byte
      {"02 02 10 00 F0 02 02 10 00 F0", 0, 0},       // two frames in one
      {"02 02 10 00", 0, 0},                         // too short
      {"03 02 10 00 F0", 0, 0},                      // no STX
      {"04", 0, VDCP_ID_ACK},
      {"05 01 02", 0, VDCP_ID_NAK},
      {"02 03 30 85 01 4A", 0, VDCP_ID_PORT_STATUS_REQUEST},
      {"02 05 A0 24 02 41 42 B7", VDCP_ID_CUE, 0},  // variable-ID CUE
      {"02 03 90 00 00 6D", 0, 0},                   // bit 7 on a row without IDs
      {"02 02 30 08 C8", VDCP_ID_DEVICE_TYPE_REQUEST, 0},
  };
  // Each frame goes to both sides, since a command must not be found as a reply, nor a reply as a
  // command.
  for (const Case& c : cases) {
    EXPECT_EQ(c.command, vdcp_row_id(cmd(c.hex))) << c.hex;
    EXPECT_EQ(c.reply, vdcp_row_id(rep(c.hex))) << c.hex;
  }
  auto var = hexbytes("02 05 A0 24 02 41 42 B7");
  EXPECT_EQ(1, vdcp_var_ids(VDCP_ID_CUE, var.data()));
  // The same bytes give 0 under STOP: the flag bit counts only for a row that carries IDs.
  EXPECT_EQ(0, vdcp_var_ids(VDCP_ID_STOP, var.data()));
}

TEST(VdcpFrame, DispatcherResults) {
  vdcp_fields f;
  auto sel = hexbytes("02 03 20 22 02 BC");
  EXPECT_EQ(1, vdcp_decode_command(VDCP_ID_SELECT_PORT, sel.data(), 6, &f));
  EXPECT_EQ(2, f.port);
  // The id and the frame must agree; a SELECT PORT frame under the STOP id gives -3.
  EXPECT_EQ(-3, vdcp_decode_command(VDCP_ID_STOP, sel.data(), 6, &f));
  // SELECT PORT is answered with the single byte 04, so its command frame does not decode as its
  // reply.
  EXPECT_EQ(-2, vdcp_decode_reply(VDCP_ID_SELECT_PORT, sel.data(), 6, &f));
  auto stop = hexbytes("02 02 10 00 F0");
  EXPECT_EQ(1, vdcp_decode_command(VDCP_ID_STOP, stop.data(), 5, &f));  // no entry
  uint8_t ack[] = {0x04};
  EXPECT_EQ(-2, vdcp_decode_command(VDCP_ID_ACK, ack, 1, &f));
  EXPECT_EQ(1, vdcp_decode_reply(VDCP_ID_ACK, ack, 1, &f));

  uint8_t buf[VDCP_FRAME_MAX];
  // Starts at -1 so that the 0 expected after a failure shows the encoder stored it.
  int n = -1;
  EXPECT_EQ(1, vdcp_encode_reply(VDCP_ID_SELECT_PORT, 0, buf, &n, f));
  EXPECT_EQ("04", hexstr(buf, n));
  EXPECT_EQ(-1, vdcp_encode_reply(99, 0, buf, &n, f));
  EXPECT_EQ(0, n);
  // Set again because the failed call above already left 0.
  n = -1;
  EXPECT_EQ(-1, vdcp_encode_command(VDCP_ID_JOG, 0, buf, &n, f));
  EXPECT_EQ(0, n);
  EXPECT_EQ(1, vdcp_encode_command(VDCP_ID_STOP, 0, buf, &n, f));
  EXPECT_EQ("02 02 10 00 F0", hexstr(buf, n));
}

TEST(VdcpFields, IdForms) {
  uint8_t buf[300];
  // The fixed form is always 8 bytes, padded with blanks that reading strips again, and a longer
  // name is cut to 8. The variable form is a length byte and then the text, so 12 characters take
  // 13 bytes. Reading returns the bytes used, or -2 when fewer are available than the form needs.
  EXPECT_EQ(8, vdcp_id_put(buf, "CLIP1", 0));
  EXPECT_EQ("43 4C 49 50 31 20 20 20", hexstr(buf, 8));
  std::string id;
  EXPECT_EQ(8, vdcp_id_get(&id, buf, 8, 0));
  EXPECT_EQ("CLIP1", id);
  EXPECT_EQ(-2, vdcp_id_get(&id, buf, 7, 0));
  EXPECT_EQ(8, vdcp_id_put(buf, "ABCDEFGHIJKL", 0));
  vdcp_id_get(&id, buf, 8, 0);
  EXPECT_EQ("ABCDEFGH", id);
  EXPECT_EQ(13, vdcp_id_put(buf, "ABCDEFGHIJKL", 1));
  EXPECT_EQ(12, buf[0]);
  EXPECT_EQ(13, vdcp_id_get(&id, buf, 13, 1));
  EXPECT_EQ("ABCDEFGHIJKL", id);
  EXPECT_EQ(-2, vdcp_id_get(&id, buf, 12, 1));
  // The length must fit in one byte, so 300 characters become 255 plus the length byte, 256 in
  // all.
  EXPECT_EQ(256, vdcp_id_put(buf, std::string(300, 'x'), 1));  // cut at 255
  EXPECT_EQ(255, buf[0]);
  // Integers go out with the lowest byte first, so 0x1000 becomes 00 10 00 00.
  EXPECT_EQ(4, vdcp_int_put(buf, 0x00001000));
  EXPECT_EQ("00 10 00 00", hexstr(buf, 4));
  uint32_t v = 0;
  vdcp_int_get(&v, buf);
  EXPECT_EQ(0x00001000u, v);
}

// Every layout both ways: what one side encodes, the other decodes.
TEST(VdcpFields, CommandLayoutsRoundTrip) {
  // A ? at the end of hex stands for a checksum that is not spelled out.
  struct Case {
    int id;
    int var_ids;
    const char* hex;
  };
  // One filled set serves all cases, and each encoder must pick only the fields of its own layout.
  // The values differ so that swapped fields show up.
  vdcp_fields in;
  in.id = "CLIP1";
  in.start = 0x00100000;
  in.dur = 0x00001000;
  in.port = 2;
  in.port_sec = 7;
  in.map = 0x25;
  in.pos_type = 1;
  in.mode = 3;
  // The count byte covers the two command bytes and the data but not itself, the start byte or the
  // checksum. CUE with a fixed ID counts 2 + 8 = 0A; with a variable one, 2 + 1 + 5 = 08.
  const Case cases[] = {
      {VDCP_ID_CUE, 0, "02 0A 20 24 43 4C 49 50 31 20 20 20 ?"},
      {VDCP_ID_CUE, 1, "02 08 A0 24 05 43 4C 49 50 31 ?"},
      {VDCP_ID_CUE_WITH_DATA, 0, "02 12 20 25 43 4C 49 50 31 20 20 20 00 00 10 00 00 10 00 00 E2"},
      {VDCP_ID_APPEND_WITH_DATA, 1, "02 10 A0 78 05 43 4C 49 50 31 00 00 10 00 00 10 00 00 ?"},
      {VDCP_ID_RECORD_INIT, 1, "02 0E A0 23 05 43 4C 49 50 31 00 00 00 00 10 00 ?"},
      {VDCP_ID_RECORD_INIT_WITH_DATA, 0, "02 12 20 2C 43 4C 49 50 31 20 20 20 00 00 10 00 00 10 00 00 ?"},
      {VDCP_ID_SELECT_PORT, 0, "02 03 20 22 02 BC"},
      {VDCP_ID_CLOSE_PORT, 0, "02 03 20 21 02 ?"},
      {VDCP_ID_EE_MODE, 0, "02 03 10 0A 03 ?"},
      {VDCP_ID_OPEN_PORT, 0, "02 04 30 01 02 07 ?"},
      {VDCP_ID_PORT_STATUS_REQUEST, 0, "02 03 30 05 25 ?"},
      {VDCP_ID_SYST_STATUS_REQUEST, 0, "02 03 30 10 25 ?"},
      {VDCP_ID_POSITION_REQUEST, 0, "02 03 30 06 01 ?"},
      {VDCP_ID_ID_SIZE_REQUEST, 0, "02 0A 30 14 43 4C 49 50 31 20 20 20 ?"},
      {VDCP_ID_ID_REQUEST, 1, "02 08 B0 16 05 43 4C 49 50 31 ?"},
      {VDCP_ID_NEXT, 0, "02 02 30 02 CE"},
      {VDCP_ID_ID_LIST, 0, "02 02 30 11 BF"},
      {VDCP_ID_ACTIVE_ID_REQUEST, 0, "02 02 30 07 C9"},
  };
  for (const Case& c : cases) {
    uint8_t buf[VDCP_FRAME_MAX];
    int n = 0;
    ASSERT_EQ(1, vdcp_encode_command(c.id, c.var_ids, buf, &n, in)) << c.id;
    std::string want = c.hex;
    std::string got = hexstr(buf, n);
    // Puts the frame's own last two digits in place of the ?, so the comparison ignores the
    // checksum, which is then verified separately.
    if (want.back() == '?') want = want.substr(0, want.size() - 1) + got.substr(got.size() - 2);
    EXPECT_EQ(want, got) << c.id;
    EXPECT_EQ(1, vdcp_checksum(buf, VDCP_CHECKSUM_CHECK));
    vdcp_fields out;
    ASSERT_EQ(1, vdcp_decode_command(c.id, buf, n, &out)) << c.id;
    const vdcp_row* row = vdcp_row_by_id(c.id);
    // These three rows are marked as carrying IDs, but their command frames have no data, so there
    // is no ID to compare.
    if (row->ids && c.id != VDCP_ID_NEXT && c.id != VDCP_ID_ID_LIST && c.id != VDCP_ID_ACTIVE_ID_REQUEST) {
      EXPECT_EQ("CLIP1", out.id) << c.id;
    }
  }
  vdcp_fields out;
  // Decoding literal bytes catches an error the encoder and decoder share, which a round trip
  // would hide. Start comes before duration: 00 00 10 00 is 0x00100000 and 00 10 00 00 is
  // 0x00001000.
  auto wd = hexbytes("02 12 20 25 43 4C 49 50 31 20 20 20 00 00 10 00 00 10 00 00 E2");
  ASSERT_EQ(1, vdcp_decode_command(VDCP_ID_CUE_WITH_DATA, wd.data(), 21, &out));
  EXPECT_EQ(0x00100000u, out.start);
  EXPECT_EQ(0x00001000u, out.dur);
  auto op = hexbytes("02 04 30 01 02 07 C6");
  ASSERT_EQ(1, vdcp_decode_command(VDCP_ID_OPEN_PORT, op.data(), 7, &out));
  EXPECT_EQ(2, out.port);
  EXPECT_EQ(7, out.port_sec);
}

TEST(VdcpFields, ShortFramesAreRefused) {
  // Each count matches the bytes present, so only the missing fields are wrong. In the second
  // frame the ID claims 255 bytes and 2 follow.
  const char* frames[] = {
      "02 02 20 24 BC",                       // CUE without ID
      "02 05 A0 24 FF 41 42 BA",              // variable ID longer than the frame
      "02 09 20 24 43 4C 49 50 31 20 20 ?",   // 7 of 8 fixed-ID bytes
      "02 0A 20 25 43 4C 49 50 31 20 20 20 ?",  // CUE WITH DATA without its values
      "02 02 20 22 BE",                       // SELECT PORT without port
      "02 03 30 01 01 ?",                     // OPEN PORT with one byte
      "02 02 30 05 CB",                       // PORT STATUS without map
      "02 02 30 06 CA",                       // POSITION without type
      "02 02 30 14 BC",                       // ID SIZE without ID
  };
  for (const char* hex : frames) {
    // The 00 makes room for the checksum byte, which is filled in below. A frame without a ?
    // already has that byte and is converted again as a whole.
    auto b = hexbytes(std::string(hex).substr(0, std::string(hex).find('?')) + "00");
    if (std::string(hex).find('?') == std::string::npos) b = hexbytes(hex);
    vdcp_checksum(b.data(), VDCP_CHECKSUM_ENCODE);
    const vdcp_row* row = vdcp_lookup_command(b.data(), static_cast<int>(b.size()));
    // The row must be found, so that the -2 below is known to come from the decoder and not from a
    // failed lookup.
    ASSERT_NE(nullptr, row) << hex;
    vdcp_fields out;
    EXPECT_EQ(-2, vdcp_decode_command(row->id, b.data(), static_cast<int>(b.size()), &out)) << hex;
  }
}

TEST(VdcpFields, ReplyLayouts) {
  vdcp_fields f;
  // The device text takes exactly 16 bytes, so this one is cut after v1.2; the count is 2 + 16 =
  // 12 in hex.
  f.text = "VantrelVDCP-v1.2-1001-g93a5c2c";
  EXPECT_EQ("02 12 30 88 56 61 6E 74 72 65 6C 56 44 43 50 2D 76 31 2E 32 0B",
            reply_of(VDCP_ID_DEVICE_TYPE_REQUEST, 0, f));
  f.text = "short";
  std::string shorter = reply_of(VDCP_ID_DEVICE_TYPE_REQUEST, 0, f);
  // The 5 covers the start byte, the count, two command bytes and the checksum.
  EXPECT_EQ(5 + 16, static_cast<int>(hexbytes(shorter).size()));
  EXPECT_NE(std::string::npos, shorter.find("74 00 00"));  // padded with NUL bytes

  vdcp_fields st;
  // Each byte is 0x10 plus its offset, so the reply shows where it was taken from: 1C is offset
  // 12, where group 3 begins.
  for (int i = 0; i < VDCP_STATUS_BYTES; ++i) st.status[i] = static_cast<uint8_t>(0x10 + i);
  st.map = 0x05;  // 2 bytes of group 1, 3 of group 3
  // Ten bytes written as hex take 29 characters, so the cut drops the checksum.
  EXPECT_EQ("02 08 30 85 05 10 11 1C 1D 1E ?", reply_of(VDCP_ID_PORT_STATUS_REQUEST, 0, st).substr(0, 29) + " ?");
  // Bit 0x20 widens group 3 from 3 bytes to 6. The 1 in the sum below is the map itself, which
  // goes ahead of the groups.
  st.map = 0x25;  // group 3 with 6 bytes
  auto b = hexbytes(reply_of(VDCP_ID_PORT_STATUS_REQUEST, 0, st));
  EXPECT_EQ(1 + 2 + 6, b[1] - 2);
  st.map = 0x7F;  // every field: 1 + 2 + 2 + 6 + 1 + 4
  b = hexbytes(reply_of(VDCP_ID_PORT_STATUS_REQUEST, 0, st));
  EXPECT_EQ(16, b[1] - 2);
  vdcp_fields back;
  ASSERT_EQ(1, vdcp_decode_reply(VDCP_ID_PORT_STATUS_REQUEST, b.data(), static_cast<int>(b.size()), &back));
  // Groups start every six bytes in the status array, and only bytes that were on the wire are
  // compared.
  EXPECT_EQ(0, memcmp(back.status, st.status, 2));
  EXPECT_EQ(0, memcmp(back.status + 6, st.status + 6, 2));
  EXPECT_EQ(0, memcmp(back.status + 12, st.status + 12, 6));
  EXPECT_EQ(st.status[18], back.status[18]);
  EXPECT_EQ(0, memcmp(back.status + 24, st.status + 24, 4));

  vdcp_fields op;
  op.reply = 1;
  EXPECT_EQ("02 03 30 81 01 4E", reply_of(VDCP_ID_OPEN_PORT, 0, op));
  vdcp_fields idr;
  EXPECT_EQ("02 05 30 96 00 00 00 3A", reply_of(VDCP_ID_ID_REQUEST, 0, idr));
  // The reply normally has three bytes; a nonzero fourth makes it one byte longer.
  idr.id_reply[3] = 9;
  EXPECT_EQ(4 + 5, static_cast<int>(hexbytes(reply_of(VDCP_ID_ID_REQUEST, 0, idr)).size()));
  vdcp_fields act;
  act.active = 1;
  act.id = "CLIP1";
  EXPECT_EQ("02 0B 30 87 01 43 4C 49 50 31 20 20 20 8F", reply_of(VDCP_ID_ACTIVE_ID_REQUEST, 0, act));
  vdcp_fields tc;
  tc.tc = 0x00001000;
  EXPECT_EQ("02 06 30 94 00 10 00 00 2C", reply_of(VDCP_ID_ID_SIZE_REQUEST, 0, tc));
  tc.pos_type = 1;
  auto pos = hexbytes(reply_of(VDCP_ID_POSITION_REQUEST, 0, tc));
  ASSERT_EQ(1, vdcp_decode_reply(VDCP_ID_POSITION_REQUEST, pos.data(), static_cast<int>(pos.size()), &back));
  EXPECT_EQ(1, back.pos_type);
  EXPECT_EQ(0x00001000u, back.tc);
}

TEST(VdcpFields, SystStatusReply) {
  vdcp_fields f;
  f.map = 0x0F;
  vdcp_syst_status& s = f.syst;
  for (int i = 0; i < 6; ++i) s.first[i] = static_cast<uint8_t>(0xA0 + i), s.second[i] = static_cast<uint8_t>(0xB0 + i);
  // Unlike the other integers, this one is sent with the highest byte first, 01 02 03 04.
  s.value = 0x01020304;
  s.third = 0xC0;
  s.fourth[0] = 0xD0, s.fourth[1] = 0xD1;
  for (int i = 0; i < 4; ++i) s.fifth[i] = static_cast<uint8_t>(0xE0 + i);
  s.sixth = 0xF0;
  std::string r = reply_of(VDCP_ID_SYST_STATUS_REQUEST, 0, f);
  // Without bit 0x40 the first two fields send 4 of their 6 bytes. The count is 2 + 1 + 4 + 4 + 4
  // + 1 + 2 + 4 + 1 = 23, or 17 in hex. The last three characters, a blank and the checksum, are
  // cut off.
  EXPECT_EQ("02 17 30 90 0F A0 A1 A2 A3 B0 B1 B2 B3 01 02 03 04 C0 D0 D1 E0 E1 E2 E3 F0", r.substr(0, r.size() - 3));
  f.map = 0x43;  // 6-byte fields and the value's 2 low bytes
  r = reply_of(VDCP_ID_SYST_STATUS_REQUEST, 0, f);
  EXPECT_EQ("02 11 30 90 43 A0 A1 A2 A3 A4 A5 B0 B1 B2 B3 B4 B5 03 04", r.substr(0, r.size() - 3));
  auto b = hexbytes(r);
  vdcp_fields back;
  ASSERT_EQ(1, vdcp_decode_reply(VDCP_ID_SYST_STATUS_REQUEST, b.data(), static_cast<int>(b.size()), &back));
  // The upper two bytes were not sent, so 0x01020304 comes back as 0x0304.
  EXPECT_EQ(0x0304u, back.syst.value);
  EXPECT_EQ(0xB5, back.syst.second[5]);
}

TEST(VdcpFields, IdListRepliesStayInOneFrame) {
  vdcp_fields f;
  f.ids = {"C21", "C22", "C23", "C24", "C25"};
  f.more = 0;
  // The two bytes after the command give how many IDs are still to come, highest byte first. The
  // count is 2 + 2 + 5 * 8 = 44, or 2C in hex.
  EXPECT_EQ(
      "02 2C 30 82 00 00 43 32 31 20 20 20 20 20 43 32 32 20 20 20 20 20 43 32 33 20 20 20 20 20 43 32 34 20 20 20 20 "
      "20 43 32 35 20 20 20 20 20 E6",
      reply_of(VDCP_ID_NEXT, 0, f));
  EXPECT_EQ(5, f.sent);
  f.more = 3;
  auto b = hexbytes(reply_of(VDCP_ID_ID_LIST, 0, f));
  EXPECT_EQ(0x00, b[4]);
  EXPECT_EQ(0x03, b[5]);
  vdcp_fields back;
  ASSERT_EQ(1, vdcp_decode_reply(VDCP_ID_ID_LIST, b.data(), static_cast<int>(b.size()), &back));
  EXPECT_EQ(3, back.count);
  EXPECT_EQ(f.ids, back.ids);

  // Variable form: 200-character names fit one per frame; a longer one is
  // cut to what one frame holds beside the count (250 bytes).
  vdcp_fields big;
  for (int i = 0; i < 10; ++i) big.ids.push_back(std::string(200, static_cast<char>('a' + i)));
  big.more = 15;
  uint8_t buf[VDCP_FRAME_MAX];
  int n = 0;
  vdcp_encode_reply(VDCP_ID_NEXT, 1, buf, &n, big);
  EXPECT_LE(n, VDCP_FRAME_MAX);
  EXPECT_EQ(1, big.sent);
  // The 9 names that did not fit are added to the 15 already outstanding.
  EXPECT_EQ(24, buf[4] << 8 | buf[5]);
  vdcp_fields huge;
  huge.ids = {std::string(300, 'z')};
  vdcp_encode_reply(VDCP_ID_NEXT, 1, buf, &n, huge);
  EXPECT_EQ(1, huge.sent);
  EXPECT_EQ(250, buf[6]);
  // Start byte, count, two command bytes, two bytes of remaining count, the length byte, 250
  // characters and the checksum fill the largest frame. A lone name that is too long is cut and
  // sent, not held back.
  EXPECT_EQ(VDCP_FRAME_MAX, n);
  EXPECT_LE(n, VDCP_FRAME_MAX);
}

// Whatever arrives, lookup and decode stay inside the bytes they are given.
TEST(VdcpFuzz, RandomInputThroughLookupAndDecode) {
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(4711);
  std::vector<uint8_t> b;
  for (int i = 0; i < 200000; ++i) {
    int n = static_cast<int>(rng() % 40);
    b.assign(n, 0);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Four bytes are needed for the writes below. At n = 4 the count is 1 and the checksum then
    // replaces the second command byte.
    if (n >= 4) {
      // Often a well-formed header of a known key, so the decoders run.
      const vdcp_row& row = vdcp_table[rng() % 66];
      b[0] = VDCP_STX;
      b[1] = static_cast<uint8_t>(n - 3);
      // Bit 7 is set at random in both command bytes, so that fixed and variable IDs, and commands
      // and replies, all come up.
      b[2] = static_cast<uint8_t>((row.key >> 8) | (rng() % 2 ? 0x80 : 0));
      b[3] = static_cast<uint8_t>((row.key & 0xFF) | (rng() % 2 ? 0x80 : 0));
      vdcp_checksum(b.data(), VDCP_CHECKSUM_ENCODE);
    }
    // b may keep spare capacity from a longer round, where a read past n could go unnoticed by a
    // memory checker.
    std::vector<uint8_t> exact(b);  // heap copy of exactly n bytes
    vdcp_fields f;
    for (int side = 0; side < 2; ++side) {
      const vdcp_row* row = vdcp_lookup(exact.data(), n, side);
      if (!row) continue;
      if (side == 0) {
        // The result is not checked, since random data may be good or bad. What matters is that
        // the call stays within n bytes.
        vdcp_decode_command(row->id, exact.data(), n, &f);
      } else {
        vdcp_decode_reply(row->id, exact.data(), n, &f);
      }
    }
  }
}

// ---- stream reassembly ------------------------------------------------------

struct StreamLog {
  // One entry per call of the matching sink, as hex text, so the tests also see how the bytes were
  // grouped.
  std::vector<std::string> frames, junk, stale;
  VdcpStream::Sink frame() {
    // The sink holds a pointer to this log, so the log must stay in place for as long as the sink
    // is used.
    return [this](const uint8_t* p, int n) { frames.push_back(hexstr(p, n)); };
  }
  VdcpStream::Sink bad() {
    return [this](const uint8_t* p, int n) { junk.push_back(hexstr(p, n)); };
  }
  VdcpStream::Sink old() {
    return [this](const uint8_t* p, int n) { stale.push_back(hexstr(p, n)); };
  }
};

void feed(VdcpStream& s, StreamLog& log, const std::string& hex, int64_t now = 0) {
  auto b = hexbytes(hex);
  s.feed(b.data(), static_cast<int>(b.size()), now, log.frame(), log.bad());
}

TEST(VdcpStream, SplitJoinedAndNoisyInput) {
  {
    VdcpStream s;
    StreamLog log;
    // One byte per call; nothing may be reported until the checksum arrives.
    for (const char* part : {"02", "02", "10", "00", "F0"}) feed(s, log, part);
    EXPECT_EQ(std::vector<std::string>{"02 02 10 00 F0"}, log.frames);
    EXPECT_TRUE(log.junk.empty());
    EXPECT_EQ(0u, s.pending());
  }
  {
    VdcpStream s;
    StreamLog log;
    feed(s, log, "02 02 10 00 F0 02 02 30 08 C8");
    EXPECT_EQ((std::vector<std::string>{"02 02 10 00 F0", "02 02 30 08 C8"}), log.frames);
  }
  {
    VdcpStream s;
    StreamLog log;
    feed(s, log, "41 42");
    EXPECT_EQ(std::vector<std::string>{"41 42"}, log.junk);
    // The 41 is reported as junk, while 02 02 10 waits as the start of a frame. The next call
    // completes it and leaves 99 over.
    feed(s, log, "41 02 02 10");
    feed(s, log, "00 F0 99");
    EXPECT_EQ((std::vector<std::string>{"41 42", "41", "99"}), log.junk);
    EXPECT_EQ(std::vector<std::string>{"02 02 10 00 F0"}, log.frames);
    feed(s, log, "02 02 10 00 F1 02 02 10 00 F0");  // a bad frame, then a good one
    // The bad frame is reported in one piece, and the search goes on right behind it.
    EXPECT_EQ("02 02 10 00 F1", log.junk.back());
    EXPECT_EQ(2u, log.frames.size());
  }
  {
    // A whole frame by itself wins over what is pending.
    VdcpStream s;
    StreamLog log;
    // This start announces 9 + 3 = 12 bytes. Joined with the next five there would be only 8, and
    // the good frame would be held up inside it.
    feed(s, log, "02 09 20");
    feed(s, log, "02 02 10 00 F0");
    EXPECT_EQ(std::vector<std::string>{"02 02 10 00 F0"}, log.frames);
    EXPECT_EQ(0u, s.pending());
  }
}

TEST(VdcpStream, IncompleteBytesExpireAfterQuietAndNeverPileUp) {
  VdcpStream s;
  StreamLog log;
  feed(s, log, "02 FF 30", 1000);
  // The bytes came at 1000, so 499 of quiet keeps them and 500 drops them.
  EXPECT_FALSE(s.expire(1499, log.old()));
  EXPECT_TRUE(s.expire(1500, log.old()));
  EXPECT_EQ(std::vector<std::string>{"02 FF 30"}, log.stale);
  EXPECT_EQ(0u, s.pending());

  std::mt19937 rng(99);
  std::vector<uint8_t> noise(1024);
  for (int round = 0; round < 2000; ++round) {
    // Many start bytes give many false frame beginnings, which is what makes bytes wait.
    for (auto& x : noise) x = static_cast<uint8_t>(rng() % 4 == 0 ? VDCP_STX : rng());
    int n = 1 + static_cast<int>(rng() % noise.size());
    // Time stays at 0 and expire is not called here, so feed alone must keep the pending bytes
    // below one full frame.
    s.feed(noise.data(), n, 0, log.frame(), log.bad());
    ASSERT_LT(s.pending(), static_cast<size_t>(VDCP_FRAME_MAX));
  }
}

}  // namespace
