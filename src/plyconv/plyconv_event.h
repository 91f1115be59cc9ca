// Small helpers every reader uses to fill box events.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "vantrelbox_event.h"

struct PlyconvEventUnref {
  void operator()(vantrelbox_event* ev) const { vantrelbox_event_unref(&ev); }
};
// The reader's own event: handed to the callback, released afterwards.
using PlyconvEvent = std::unique_ptr<vantrelbox_event, PlyconvEventUnref>;

// A new zero-filled event; throws std::bad_alloc when memory is out.
PlyconvEvent plyconv_event_new();

// Stores value into a field cut to max bytes on a character boundary
// (VANTRELBOX_TC_LEN for times and short texts, VANTRELBOX_TEXT_LEN else).
void plyconv_set(std::string& field, std::string_view value, size_t max);
void plyconv_set(shared_text& field, std::string_view value, size_t max);
// Appends to a field, the whole staying within max bytes.
void plyconv_append(std::string& field, std::string_view value, size_t max);
void plyconv_append(shared_text& field, std::string_view value, size_t max);

// A decimal number as atoi reads it (leading blanks, sign, digits; 0 when
// none), clamped to the int range.
int plyconv_atoi(const std::string& text);

// Lines of the readers' files end in LF, CR LF or nothing: the end is cut.
void plyconv_cut_line_end(std::string& line);
