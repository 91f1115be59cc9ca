#include <gtest/gtest.h>

#include <functional>

#include "bxf.h"
#include "chyro.h"
#include "plyconv_category.h"
#include "plyconv_test_support.h"
#include "plyconv_xml.h"
#include "tarvix_epg.h"

namespace {

TEST(PlyconvXml, TextAttributesAndBlanks) {
  TempDir dir;
  write_file(dir / "a.xml",
             "<r a=\"1 &amp; 2\"><x>one<![CDATA[<two>]]><y>three</y></x>\n  <z/></r>");
  XmlDoc doc;
  ASSERT_EQ(doc.read((dir / "a.xml").c_str()), 0);
  const xmlNode* root = doc.root();
  ASSERT_TRUE(xml_is(root, "r"));
  EXPECT_EQ(xml_attr(root, "a"), "1 & 2");
  std::string v = "old";
  EXPECT_FALSE(xml_attr(root, "b", v));
  EXPECT_EQ(v, "");
  std::vector<std::string> names;
  xml_each_element(root, [&](const xmlNode* c) { names.push_back(xml_name(c)); });
  EXPECT_EQ(names, (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(xml_text(root->children), "one<two>three");
  // Blanks between elements stay text nodes: the first child of r after x
  // is the white space.
  ASSERT_TRUE(root->children->next);
  EXPECT_EQ(root->children->next->type, XML_TEXT_NODE);
  EXPECT_EQ(doc.read((dir / "missing.xml").c_str()), -22);
  EXPECT_EQ(doc.root(), nullptr);
}

// An internal entity named many times: its text is gathered up to the
// readers' bound and no further, on a character boundary.
TEST(PlyconvXml, EntityTextStopsAtItsBound) {
  TempDir dir;
  std::string e_acute;
  for (int i = 0; i < 1500; ++i) e_acute += "\xc3\xa9";  // 3,000 bytes
  write_file(dir / "e.xml", "<!DOCTYPE r [<!ENTITY e \"" + e_acute + "\">]><r><a>&e;&e;&e;</a><b>xy&e;</b></r>");
  XmlDoc doc;
  ASSERT_EQ(doc.read((dir / "e.xml").c_str()), 0);
  const xmlNode* a = doc.root()->children;
  ASSERT_TRUE(xml_is(a, "a"));
  std::string text = xml_text(a);
  EXPECT_EQ(text.size(), 4094u);  // 2,047 characters of two bytes
  EXPECT_TRUE(text == e_acute + e_acute.substr(0, 1094));
  EXPECT_EQ(xml_text(a->next, 5), "xy\xc3\xa9");
  EXPECT_EQ(xml_text(a->next, 1000).size(), 1000u);
}

// A document of 130 KB whose entity references expand to a gigabyte is
// refused as unreadable by every reader (element text and attribute alike);
// one that stays small is read.
TEST(PlyconvXml, EntityExpansionBeyondTheBoundIsRefused) {
  TempDir dir;
  std::string big(100 * 1024, 'x');
  std::string refs;
  for (int i = 0; i < 10000; ++i) refs += "&big;";
  auto doc = [&](const std::string& root, const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [<!ENTITY big \"" + big + "\">]>\n" + body + "\n";
  };
  auto chyro_parse_file = [](const std::string& path) {
    chyro* ctx = nullptr;
    EXPECT_EQ(chyro_init(&ctx, 0), 0);
    int r = chyro_parse(ctx, path.c_str(), nullptr, nullptr, nullptr);
    chyro_destroy(&ctx);
    return r;
  };
  auto epg_parse_file = [](const std::string& path) {
    tarvix_epg_xml_init();
    int r = tarvix_epg_parse(path.c_str(), nullptr, nullptr, nullptr);
    tarvix_epg_xml_release();
    return r;
  };
  auto bxf_parse_file = [](const std::string& path) {
    bxf* ctx = nullptr;
    EXPECT_EQ(bxf_init(&ctx, 3, "*", ""), 0);
    int r = bxf_parse(ctx, path.c_str(), nullptr, nullptr, nullptr);
    bxf_destroy(&ctx);
    return r;
  };
  struct Case {
    const char* what;
    std::function<int(const std::string&)> parse;
    std::string text;
  };
  const std::string few = "&big;&big;";
  const Case cases[] = {
      {"chyro program", chyro_parse_file,
       doc("chyro_playlist", "<chyro_playlist version=\"1.9\"><schedule startdate=\"0\"><program>" + refs +
                                 "</program></schedule></chyro_playlist>")},
      {"chyro attribute", chyro_parse_file,
       doc("chyro_playlist", "<chyro_playlist version=\"1.9\"><schedule startdate=\"0\" id=\"" + refs +
                                 "\"/></chyro_playlist>")},
      {"EPG title", epg_parse_file,
       doc("EPG", "<EPG><BROADCAST_DAY><TX_DAY>2024-05-01</TX_DAY><PROGRAM><TITRE>" + refs +
                      "</TITRE></PROGRAM></BROADCAST_DAY></EPG>")},
      {"BXF title", bxf_parse_file,
       doc("BxfMessage", "<BxfMessage><BxfData><Schedule><ScheduledEvent><EventData eventType=\"Primary\">"
                         "<EventTitle>" + refs + "</EventTitle></EventData></ScheduledEvent></Schedule></BxfData>"
                         "</BxfMessage>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir / "big.xml";
    write_file(path, c.text);
    StderrCapture err;  // the refusal is reported where the XML library reports
    EXPECT_EQ(c.parse(path), -22);
    err.restore();
    EXPECT_NE(err.text().find("entity references expand beyond"), std::string::npos) << err.text();
  }
  // Twenty references of 100 KB stay within the bound: read, texts cut.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "&big;";
  write_file(dir / "ok.xml", doc("r", "<r><t>" + twenty + "</t></r>"));
  XmlDoc ok;
  ASSERT_EQ(ok.read((dir / "ok.xml").c_str()), 0);
  EXPECT_EQ(xml_text(ok.root()->children), std::string(XML_TEXT_MAX, 'x'));
}

TEST(PlyconvCategory, SlotOrderDecides) {
  TempDir dir;
  write_file(dir / "c.txt", "Z NEWS\nA NEWS\n\xc3 HIGH\tignored\nB *\nA *\n");
  CategoryTable t;
  PlyconvLog log;
  log.set(capture_hook);
  hook_messages().clear();
  t.load((dir / "c.txt").c_str(), log, "test");
  EXPECT_TRUE(hook_messages().empty());
  // A's later line replaced NEWS with "*": Z holds NEWS.
  EXPECT_EQ(t.type_of("NEWS"), 'Z');
  EXPECT_EQ(t.type_of("HIGH"), 0xc3);
  EXPECT_EQ(t.type_of("OTHER"), 'A');
  EXPECT_EQ(t.type_of(""), 'A');
}

}  // namespace
