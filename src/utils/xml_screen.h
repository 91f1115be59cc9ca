// Screens an XML-RPC body before xmlrpc-c parses it.
//
// xmlrpc-c 1.33 crashes on two shapes of input before any method runs: an
// <i8> whose text does not convert (it formats its fault from a NULL
// pointer), and elements nested so deep that freeing the parsed tree
// overflows a connection thread's stack. One pass over the bytes refuses
// both, and entity declarations that could smuggle either in; everything
// else reaches the library untouched, so its own faults stay as they are.
#pragma once
#include <cstddef>
#include <string>

// The fault code the library gives for a value it cannot read.
constexpr int XML_SCREEN_FAULT = -503;

// The deepest element nesting a body may have: beyond it the library's own
// nesting limit (xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID) value levels of
// three elements each, plus the envelope) refuses the body anyway.
size_t xml_screen_max_depth();

// 0 when the body may go to the parser, else XML_SCREEN_FAULT with the
// reason in *why (valid UTF-8, short).
int xml_screen(const char* data, size_t len, size_t max_depth, std::string* why);
inline int xml_screen(const std::string& body, std::string* why) {
  return xml_screen(body.data(), body.size(), xml_screen_max_depth(), why);
}
