// Reading outside XML documents (playlists, guides, schedules from other
// systems): no network, no entity substitution, no DTD loading, no
// attribute defaulting, no XInclude, and blanks kept. An external entity's
// content therefore never reaches a field, and an entity loop fails the
// read, as does a document whose entity references expand to more than a
// few MiB of text (libxml2's own amplification limits stay on as well).
#pragma once
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

class XmlDoc {
 public:
  XmlDoc() = default;
  ~XmlDoc() { reset(); }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  // 0, or -22 when the file cannot be read or is not well-formed.
  int read(const char* path);
  xmlNode* root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }
  void reset();

 private:
  xmlDoc* doc_ = nullptr;
};

// True for an element node of that name.
bool xml_is(const xmlNode* node, const char* name);
// The node's name, "" for none.
const char* xml_name(const xmlNode* node);
// The longest text a reader keeps of a node (a field's or a pair value's
// bound).
constexpr size_t XML_TEXT_MAX = 4095;

// The text of a node: its text and CDATA children, the text of its child
// elements and of internal entities, in document order, cut at max bytes
// on a character boundary (gathering stops there). External entities give
// nothing.
std::string xml_text(const xmlNode* node, size_t max = XML_TEXT_MAX);
// An attribute's value; false (and out empty) when it is missing.
bool xml_attr(const xmlNode* node, const char* name, std::string& out);
std::string xml_attr(const xmlNode* node, const char* name);

// Calls fn for each child element, in document order.
template <class Fn>
void xml_each_element(const xmlNode* node, Fn&& fn) {
  if (!node) return;
  for (xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) fn(c);
}
