// The MLT XML document of a clip with a still overlay composited on top.
#pragma once
#include <string>

struct overlay_layout {
  std::string media;    // clip path
  std::string overlay;  // overlay picture path
  int last = 0;         // the clip's length - 1
  std::string halign;   // left, centre, right
  std::string valign;   // top, middle, bottom
};

// Text of an XML attribute or element value with &, <, >, " and ' escaped.
std::string xml_escape(const std::string& text);

// halign/valign from the two overlay_pos letters; false for a letter that
// is not [LCR] (first) or [TMB] (second), with *bad_h telling which.
bool overlay_align(const std::string& pos, std::string* halign, std::string* valign, bool* bad_h);

std::string overlay_document(const overlay_layout& layout);
