#include <gtest/gtest.h>

#include "plyconv_category.h"
#include "plyconv_test_support.h"
#include "plyconv_xml.h"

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
