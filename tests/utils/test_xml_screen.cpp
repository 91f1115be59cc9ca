/*
 * Checks a screen that reads the raw text of an XML-RPC request and refuses bodies the XML parser
 * behind it cannot take. The tests build request texts with two helpers, pass them to xml_screen,
 * and compare the status, 0 for let through or XML_SCREEN_FAULT for refused, and then the reason
 * written to a string. They cover 64-bit integer texts and entity declarations, nesting depth, and
 * bodies that are cut off or malformed, which the screen leaves to the parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_screen.h"

namespace {

// The value is inserted as it stands, without escaping, so a case can pass raw markup, CDATA or an
// entity reference.
std::string call_with(const std::string& value) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>VantrelLib.LibState</methodName><params><param>"
         "<value>" + value + "</value></param></params></methodCall>";
}

// Wraps one integer in the given number of arrays or structs. Each level opens three elements
// inside one another. With closed false the text stops after the innermost value, as a request cut
// off in transit would.
std::string nested(size_t levels, bool structs, bool closed) {
  std::string open = structs ? "<value><struct><member><name>m</name>" : "<value><array><data>";
  std::string close = structs ? "</member></struct></value>" : "</data></array></value>";
  std::string s = "<?xml version=\"1.0\"?><methodCall><methodName>X</methodName><params><param>";
  for (size_t i = 0; i < levels; ++i) s += open;
  s += "<value><int>1</int></value>";
  if (closed) {
    for (size_t i = 0; i < levels; ++i) s += close;
    s += "</param></params></methodCall>";
  }
  return s;
}

struct Case {
  std::string body;
  bool refused;
  std::string why;  // part of the reason when refused
};

// Only complete i8 elements are judged: 12abc passes as an int, and as escaped text or CDATA
// inside a string. The range ends at 9223372036854775807, so one more is refused. A leading blank
// lets even an oversized number through, while a trailing blank is refused. A namespace prefix or
// a quoted > in an attribute does not hide the element. Entities holding plain text pass; those
// with markup, external ones and parameter entities do not.
TEST(XmlScreen, I8TextsThatTripTheParserAreRefusedOthersPass) {
  std::vector<Case> cases = {
      // What the library converts, or refuses cleanly itself, goes through.
      {call_with("<i8>9223372036854775807</i8>"), false, ""},
      {call_with("<i8>-9223372036854775808</i8>"), false, ""},
      {call_with("<i8>+0000000000000000005</i8>"), false, ""},
      {call_with("<i8></i8>"), false, ""},
      {call_with("<i8/>"), false, ""},
      {call_with("<i8> 5</i8>"), false, ""},
      {call_with("<i8> 99999999999999999999</i8>"), false, ""},
      {call_with("<int>12abc</int>"), false, ""},
      {call_with("<string>&lt;i8&gt;12abc&lt;/i8&gt;</string>"), false, ""},
      {call_with("<string><![CDATA[<i8>12abc</i8>]]></string>"), false, ""},
      {"<?xml version=\"1.0\"?><!DOCTYPE methodCall [<!ENTITY e 'hello'>]>" + call_with("<string>&e;</string>"),
       false, ""},
      // What crashes it does not.
      {call_with("<i8>9223372036854775808</i8>"), true, "<i8> value out of range: '9223372036854775808'"},
      {call_with("<i8>-9223372036854775809</i8>"), true, "out of range"},
      {call_with("<i8>99999999999999999999999999</i8>"), true, "out of range"},
      {call_with("<i8>12abc</i8>"), true, "'12abc'"},
      {call_with("<i8>1e3</i8>"), true, "'1e3'"},
      {call_with("<i8>5 </i8>"), true, "out of range"},
      {call_with("<i8>-</i8>"), true, "out of range"},
      {call_with("<ex:i8>12abc</ex:i8>"), true, "out of range"},
      {call_with("<i8 a=\"x>y\">12abc</i8>"), true, "out of range"},
      {call_with("<struct><member><name>n</name><value><i8>12abc</i8></value></member></struct>"), true, "12abc"},
      {call_with("<i8>&#57;223372036854775808</i8>"), true, "reference"},
      {call_with("<i8><![CDATA[12abc]]></i8>"), true, "markup"},
      {"<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e '<i8>12abc</i8>'>]>" + call_with("&e;"), true, "entity"},
      {"<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e SYSTEM '/etc/passwd'>]>" + call_with("&e;"), true,
       "external"},
      {"<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY % p 'x'>]>" + call_with("<int>1</int>"), true, "parameter"},
  };
  for (const auto& c : cases) {
    std::string why;
    int r = xml_screen(c.body, &why);
    EXPECT_EQ(r, c.refused ? XML_SCREEN_FAULT : 0) << c.body;
    if (c.refused) {
      // Only a part of the reason is compared, so its wording may change around that part.
      EXPECT_NE(why.find(c.why), std::string::npos) << c.body << " -> " << why;
    }
  }
}

TEST(XmlScreen, NestingAboveTheLibraryLimitIsRefusedClosedOrNot) {
  size_t limit = xml_screen_max_depth();
  // 64 levels at three elements each make 192 open elements, so a lower limit would refuse calls
  // the library accepts.
  ASSERT_GT(limit, 3u * 64);
  // The library's own limit of 64 value levels still passes the screen.
  for (bool structs : {false, true}) {
    std::string why;
    EXPECT_EQ(xml_screen(nested(64, structs, true), &why), 0) << why;
    for (size_t levels : {1000u, 7000u, 100000u}) {
      // Without closing tags the refusal must come from counting the opening ones, not from
      // finding a matching end.
      for (bool closed : {true, false}) {
        // Cleared so that a reason left by an earlier round cannot satisfy the search below.
        why.clear();
        EXPECT_EQ(xml_screen(nested(levels, structs, closed), &why), XML_SCREEN_FAULT) << levels;
        EXPECT_NE(why.find("nesting too deep"), std::string::npos) << why;
      }
    }
  }
}

TEST(XmlScreen, TruncatedAndOddBodiesAreLeftToTheParser) {
  // An i8 whose end tag never comes passes, though the same text with its end tag is refused in
  // the first test.
  for (std::string body : {std::string(), std::string("<"), std::string("<i8>12abc"), std::string("<!--"),
                           std::string("<?xml"), std::string("<a b=\"unclosed"), std::string("<!DOCTYPE x ["),
                           std::string("<!DOCTYPE x [<!ENTITY e 'a"), std::string("</a></b></c>")}) {
    std::string why;
    EXPECT_EQ(xml_screen(body, &why), 0) << body;
  }
  std::string why;
  // A null pointer passes even when the numbers beside it are not zero.
  EXPECT_EQ(xml_screen(nullptr, 5, 10, &why), 0);
  // A refused excerpt is cut and made printable.
  std::string long_junk(500, 'x');
  // The value is 503 bytes long with a newline and a non-ASCII byte, yet the whole reason must
  // stay below 100 characters and on one line.
  ASSERT_EQ(xml_screen(call_with("<i8>1\n" + long_junk + "\xff</i8>"), &why), XML_SCREEN_FAULT);
  EXPECT_LT(why.size(), 100u);
  EXPECT_EQ(why.find('\n'), std::string::npos);
}

}  // namespace
