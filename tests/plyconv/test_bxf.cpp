/*
 * Checks the BXF reader's error results and its sibling search against small XML documents written
 * to a temporary directory. One context serves all documents of the first test, and messages pile
 * up in the shared hook list, so the log checks after the loop cover the whole run. The second
 * test needs no context: it searches a parsed tree directly.
 */
#include <gtest/gtest.h>

#include "bxf.h"
#include "plyconv_test_support.h"
#include "plyconv_xml.h"

namespace {

void on_event(vantrelbox_event* ev, void* user) { static_cast<Lines*>(user)->add(ev); }

TEST(Bxf, EntryPointsAndDocumentErrors) {
  hook_messages().clear();
  bxf_set_log_hook(capture_hook);
  TempDir dir;
  EXPECT_EQ(bxf_init(nullptr, 3, "*", ""), -22);
  EXPECT_EQ(bxf_destroy(nullptr), -22);
  bxf* ctx = nullptr;
  // A category file that cannot be loaded is logged, but bxf_init still returns 0 and the context
  // goes on to parse.
  std::string missing = dir / "missing.txt";
  ASSERT_EQ(bxf_init(&ctx, 3, "*", missing.c_str()), 0);
  EXPECT_TRUE(logged("bxf_init:"));
  EXPECT_TRUE(logged("failed to load category2type file [" + missing + "]"));

  struct Case {
    const char* doc;
    int result;
  };
  // Unclosed XML gives -22, a wrong structure -2. In the fifth document the blank before BxfData
  // is the first child, which is enough for -2.
  const Case cases[] = {
      {"<BxfMessage>", -22},
      {"<Other><BxfData><Schedule/></BxfData></Other>", -2},
      {"<BxfMessage/>", -2},
      {"<BxfMessage><BxfData/></BxfMessage>", -2},
      {"<BxfMessage> <BxfData><Schedule/></BxfData></BxfMessage>", -2},
      {"<BxfMessage><BxfData><Schedule><ScheduleName>S</ScheduleName><Channel/></Schedule></BxfData></BxfMessage>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    write_file(dir / "b.xml", c.doc);
    Lines out;
    StderrCapture err;  // the XML library's own parse errors
    EXPECT_EQ(bxf_parse(ctx, (dir / "b.xml").c_str(), &out, on_event, nullptr), c.result);
    EXPECT_TRUE(out.lines.empty());
  }
  EXPECT_TRUE(logged("bxf:bxf_parse:"));
  // glibc prints a null pointer as (nil) with %p.
  EXPECT_TRUE(logged("BxfData_node=(nil), BxfData_node->name=[]"));
  EXPECT_TRUE(logged("Schedule_node=(nil), Schedule_node->name=[]"));
  EXPECT_FALSE(logged("ScheduledEvent_node"));  // ScheduleName and Channel are skipped silently
  EXPECT_EQ(bxf_destroy(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  bxf_set_log_hook(nullptr);
}

TEST(Bxf, ChildByNameSearchesTheSiblings) {
  TempDir dir;
  write_file(dir / "a.xml", "<r>text<a/> <b>1</b><b>2</b></r>");
  XmlDoc doc;
  ASSERT_EQ(doc.read((dir / "a.xml").c_str()), 0);
  // The first child is a text node; the search goes on from it along the siblings, and the first
  // of the two b elements wins.
  const xmlNode* first = doc.root()->children;
  const xmlNode* b = bxf_child_by_name(first, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(xml_text(b), "1");
  EXPECT_EQ(bxf_child_by_name(first, "c"), nullptr);
  EXPECT_EQ(bxf_child_by_name(nullptr, "b"), nullptr);
}

}  // namespace
