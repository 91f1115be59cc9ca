// VDCP frames: STX, byte count, CMD-1, CMD-2, data, checksum; the command
// table that names every message and holds its codec entries; the lookup
// that recognises a received frame and the four dispatchers that run a
// message's codec entry. The gateway plays the device side (decode
// commands, encode replies); a controller uses the other two directions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t VDCP_STX = 0x02;
constexpr uint8_t VDCP_ACK = 0x04;
constexpr uint8_t VDCP_NAK = 0x05;
// BC is one byte: data + 2 bytes from CMD-1 on, so a frame is at most 258
// bytes with 253 of data. Every encoder's buffer holds VDCP_FRAME_MAX bytes.
constexpr int VDCP_FRAME_MAX = 258;
constexpr int VDCP_DATA_MAX = 253;
constexpr int VDCP_ID_MAX = 255;  // one length byte in the variable form
constexpr int VDCP_FIXED_ID = 8;
constexpr int VDCP_STATUS_BYTES = 30;
constexpr int VDCP_LIST_BATCH = 10;  // IDs in one NEXT or ID LIST reply at most

// Row ids the gateway acts on (table order, 1 to 66; 67 ACK, 68 NAK).
enum vdcp_cmd_id {
  VDCP_ID_STOP = 6,
  VDCP_ID_PLAY = 7,
  VDCP_ID_RECORD = 8,
  VDCP_ID_FREEZE = 9,
  VDCP_ID_STILL = 10,
  VDCP_ID_STEP = 11,
  VDCP_ID_CONTINUE = 12,
  VDCP_ID_JOG = 13,
  VDCP_ID_VARY_PLAY = 14,
  VDCP_ID_UNFREEZE = 15,
  VDCP_ID_EE_MODE = 16,
  VDCP_ID_SORT_MODE = 20,
  VDCP_ID_CLOSE_PORT = 21,
  VDCP_ID_SELECT_PORT = 22,
  VDCP_ID_RECORD_INIT = 23,
  VDCP_ID_CUE = 24,
  VDCP_ID_CUE_WITH_DATA = 25,
  VDCP_ID_APPEND_WITH_DATA = 26,
  VDCP_ID_RECORD_INIT_WITH_DATA = 32,
  VDCP_ID_AUDDIO_OUT_LEVEL = 40,
  VDCP_ID_OPEN_PORT = 51,
  VDCP_ID_NEXT = 52,
  VDCP_ID_PORT_STATUS_REQUEST = 54,
  VDCP_ID_POSITION_REQUEST = 55,
  VDCP_ID_ACTIVE_ID_REQUEST = 56,
  VDCP_ID_DEVICE_TYPE_REQUEST = 57,
  VDCP_ID_SYST_STATUS_REQUEST = 58,
  VDCP_ID_ID_LIST = 59,
  VDCP_ID_ID_SIZE_REQUEST = 60,
  VDCP_ID_ID_REQUEST = 62,
  VDCP_ID_ACK = 67,
  VDCP_ID_NAK = 68,
};

// The fields of the SYST STATUS reply, one per source.
struct vdcp_syst_status {
  uint8_t first[6] = {};   // bit 0x01: 4 bytes, or 6 with bit 0x40
  uint8_t second[6] = {};  // bit 0x01: the same
  uint32_t value = 0;      // bit 0x02: 4 bytes most significant first, or its 2 low bytes with 0x40
  uint8_t third = 0;       // bit 0x04
  uint8_t fourth[2] = {};  // bit 0x08: 2 bytes,
  uint8_t fifth[4] = {};   //           then 4 bytes
  uint8_t sixth = 0;       // bit 0x04 again
};

// The values of one message, in place of a varargs list: each codec entry
// reads or writes the members its layout names.
struct vdcp_fields {
  std::string id;           // ID-bearing messages (CUE, ID SIZE, ACTIVE ID, ...)
  uint32_t start = 0;       // CUE/APPEND WITH DATA: BCD timecode; RECORD INIT (WITH DATA): value at offset 8
  uint32_t dur = 0;         // CUE/APPEND WITH DATA: BCD timecode; RECORD INIT WITH DATA: value at offset 12
  int mode = 0;             // EE MODE
  int port = 0;             // SELECT PORT, CLOSE PORT, OPEN PORT (port_num)
  int port_sec = 0;         // OPEN PORT
  int reply = 0;            // OPEN PORT reply byte
  int map = 0;              // PORT STATUS and SYST STATUS map
  uint8_t status[VDCP_STATUS_BYTES] = {};  // PORT STATUS: five groups of six bytes
  int pos_type = 0;         // POSITION
  uint32_t tc = 0;          // POSITION and ID SIZE replies: BCD timecode
  int active = 0;           // ACTIVE ID flag
  std::string text;         // DEVICE TYPE text
  // NEXT / ID LIST: `ids` to send and `more` items after them; the encoder
  // writes the IDs that fit into one frame, stores their number in `sent`
  // and counts the others as still to come (`count`, as decoded too).
  std::vector<std::string> ids;
  int more = 0;
  int count = 0;
  int sent = 0;
  uint8_t id_reply[4] = {};  // ID REQUEST: 3 bytes, a fourth when it is not 0
  vdcp_syst_status syst;
};

struct vdcp_row;
// Decoder: reads the data of a recognised frame into out; 1, or -2 when
// the frame is shorter than the layout needs.
typedef int (*vdcp_decoder)(const uint8_t* frame, int length, const vdcp_row* row, vdcp_fields* out);
// Encoder: writes a whole frame into buffer (VDCP_FRAME_MAX bytes), its
// length into *length; 1.
// (NEXT and ID LIST also write back what they sent: `sent`, `count`.)
typedef int (*vdcp_encoder)(const vdcp_row* row, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in);

struct vdcp_row {
  int id;
  char name[128];
  uint8_t bc;      // BC of the fixed-ID command form (informational)
  uint8_t ack;     // 1: the device answers with ACK
  uint8_t ids;     // 1: the command or its reply carries IDs
  uint8_t pad;
  int key;         // CMD-1 << 8 | CMD-2
  vdcp_decoder decode_command;
  vdcp_decoder decode_reply;
  vdcp_encoder encode_command;
  vdcp_encoder encode_reply;
};

// The 68 rows plus the terminating id-0 row.
extern const vdcp_row vdcp_table[69];

enum { VDCP_CHECKSUM_ENCODE = 1, VDCP_CHECKSUM_CHECK = 2 };
// Encode: writes the checksum after the BC bytes and returns it. Check: 1
// when the checksum byte fits the sum, else 0.
int vdcp_checksum(uint8_t* frame, int mode);

// Side 0 commands, side 1 replies; null when the bytes are no known frame.
const vdcp_row* vdcp_lookup(const uint8_t* bytes, int length, int side);
const vdcp_row* vdcp_lookup_command(const uint8_t* bytes, int length);
const vdcp_row* vdcp_lookup_reply(const uint8_t* bytes, int length);
const vdcp_row* vdcp_row_by_id(int id);
int vdcp_row_id(const vdcp_row* row);
const char* vdcp_row_name(const vdcp_row* row);
// 1 when the row of id carries IDs and CMD-1 of the frame has bit 7 set.
int vdcp_var_ids(int id, const uint8_t* frame);

// 1 when decoded (or the row has no decoder), -2 when the bytes are no frame
// the table knows on that side or too short for the layout, -3 when the
// frame is another command than id.
int vdcp_decode_command(int id, const uint8_t* frame, int length, vdcp_fields* out);
int vdcp_decode_reply(int id, const uint8_t* frame, int length, vdcp_fields* out);
// The frame of id into buffer (VDCP_FRAME_MAX bytes). A row without a reply
// encoder answers the single byte 0x04; an unknown id gives length 0 and -1.
int vdcp_encode_reply(int id, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in);
// Length 0 and -1 without a command encoder.
int vdcp_encode_command(int id, int var_ids, uint8_t* buffer, int* length, vdcp_fields& in);

// Writes header and checksum around data already at index 4; the length.
int vdcp_frame_finish(const vdcp_row* row, int var_ids, int reply, uint8_t* buffer, int data_length);
// " %.2X" per byte, as the log lines show a sequence.
std::string vdcp_hex(const uint8_t* bytes, int length);
