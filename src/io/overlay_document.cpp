/*
 * Builds, by plain string concatenation, an MLT document in which a tractor lays a picture over a
 * clip. overlay_align turns position letters into the alignment words a layout holds;
 * overlay_document writes these and the paths through prop, which escapes each value.
 */
#include "overlay_document.h"

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

bool overlay_align(const std::string& pos, std::string* halign, std::string* valign, bool* bad_h) {
  // A missing letter becomes 0 and matches nothing, so "L" sets *halign and then returns false
  // with *bad_h false. Characters after the second are ignored.
  char h = pos.size() > 0 ? pos[0] : 0;
  char v = pos.size() > 1 ? pos[1] : 0;
  *bad_h = true;
  if (h == 'L') *halign = "left";
  else if (h == 'R') *halign = "right";
  else if (h == 'C') *halign = "centre";
  else return false;
  *bad_h = false;
  if (v == 'M') *valign = "middle";
  else if (v == 'T') *valign = "top";
  else if (v == 'B') *valign = "bottom";
  else return false;
  return true;
}

namespace {

std::string prop(const char* name, const std::string& value) {
  // Only the value is escaped, so name must already be fit for an attribute.
  return std::string("      <property name=\"") + name + "\">" + xml_escape(value) + "</property>\n";
}

}  // namespace

std::string overlay_document(const overlay_layout& l) {
  const std::string last = std::to_string(l.last);
  const std::string geometry = "0/0:100%x100%:100";
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mlt>\n";
  d += "  <producer id=\"clip\" in=\"0\" out=\"" + last + "\">\n";
  d += prop("resource", l.media);
  d += prop("audio_index", "all");
  d += "  </producer>\n";
  d += "  <producer id=\"producer_1\" in=\"0\" out=\"" + last + "\">\n";
  d += prop("resource", l.overlay);
  d += "  </producer>\n";
  d += "  <playlist id=\"playlist_1\">\n    <entry producer=\"producer_1\"/>\n  </playlist>\n";
  d += "  <tractor id=\"tractor_0\">\n    <multitrack>\n";
  d += "      <track producer=\"clip\"/>\n      <track producer=\"playlist_1\"/>\n    </multitrack>\n";
  d += "    <transition in=\"0\" out=\"" + last + "\">\n";
  d += prop("distort", "0");
  d += prop("valign", l.valign);
  d += prop("halign", l.halign);
  d += prop("progressive", "1");
  d += prop("key[0]", geometry);
  // The same geometry at the first and last frame keeps the overlay at full size and opacity
  // throughout. With l.last 99 this key is key[99]; with 0 it is key[0] again.
  d += prop(("key[" + last + "]").c_str(), geometry);
  d += prop("mlt_service", "composite");
  // Track numbers follow the order in the multitrack above: 0 is the clip, 1 the playlist with the
  // overlay.
  d += prop("a_track", "0");
  d += prop("b_track", "1");
  d += "    </transition>\n  </tractor>\n</mlt>\n";
  return d;
}
