// VDCP field codecs: IDs in their fixed (8 blank-filled bytes) and variable
// (length byte + text) forms, four-byte values least significant first,
// and the codec entry of every message layout of the command table.
#pragma once
#include <cstdint>
#include <string>

#include "vdcp_frame.h"

// Bytes written: 8 in the fixed form, length + 1 in the variable form (an
// ID longer than 255 bytes is cut there).
int vdcp_id_put(uint8_t* buffer, const std::string& text, int var_ids);
// Bytes read from at most avail bytes, or -2 when they do not hold the ID.
// The fixed form drops trailing blanks.
int vdcp_id_get(std::string* text, const uint8_t* buffer, int avail, int var_ids);
int vdcp_int_put(uint8_t* buffer, uint32_t value);
int vdcp_int_get(uint32_t* value, const uint8_t* buffer);

// Codec entries of the table, named after their layout.
namespace vdcp_codec {
int enc_none(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_byte_mode(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_byte_mode(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_byte_port(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_byte_port(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_id(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_id(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_id_with_data(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_id_with_data(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_record_init(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_record_init(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_record_init_with_data(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_record_init_with_data(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_open_port(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_open_port(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_open_port_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_open_port_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_id_list_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_id_list_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_byte_map(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_byte_map(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_port_status_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_port_status_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_byte_pos_type(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_byte_pos_type(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_position_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_position_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_active_id_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_active_id_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_device_type_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_device_type_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_syst_status_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_syst_status_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_tc_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_tc_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
int dec_id_request_reply(const uint8_t*, int, const vdcp_row*, vdcp_fields*);
int enc_id_request_reply(const vdcp_row*, int, uint8_t*, int*, vdcp_fields&);
}  // namespace vdcp_codec
