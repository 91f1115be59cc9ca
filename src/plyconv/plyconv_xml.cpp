#include "plyconv_xml.h"

#include <libxml/entities.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Internal entities may name each other; the parser has already refused
// loops, the bound only keeps a deep chain from recursing without end.
constexpr int kEntityDepth = 16;

void append_text(const xmlNode* first, std::string& out, int depth) {
  for (const xmlNode* c = first; c; c = c->next) {
    switch (c->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (c->content) out += reinterpret_cast<const char*>(c->content);
        break;
      case XML_ELEMENT_NODE:
        append_text(c->children, out, depth);
        break;
      case XML_ENTITY_REF_NODE: {
        if (depth >= kEntityDepth) break;
        const xmlEntity* ent = xmlGetDocEntity(c->doc, c->name);
        if (ent && ent->etype == XML_INTERNAL_GENERAL_ENTITY) append_text(ent->children, out, depth + 1);
        break;
      }
      default:
        break;
    }
  }
}

struct XmlCharFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
};

}  // namespace

int XmlDoc::read(const char* path) {
  reset();
  if (!path) return -EINVAL;
  doc_ = xmlReadFile(path, nullptr, XML_PARSE_NONET);
  return doc_ ? 0 : -EINVAL;
}

void XmlDoc::reset() {
  if (doc_) xmlFreeDoc(doc_);
  doc_ = nullptr;
}

bool xml_is(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && node->name &&
         !strcmp(reinterpret_cast<const char*>(node->name), name);
}

const char* xml_name(const xmlNode* node) {
  return node && node->name ? reinterpret_cast<const char*>(node->name) : "";
}

std::string xml_text(const xmlNode* node) {
  std::string out;
  if (!node) return out;
  if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
    if (node->content) out = reinterpret_cast<const char*>(node->content);
    return out;
  }
  append_text(node->children, out, 0);
  return out;
}

bool xml_attr(const xmlNode* node, const char* name, std::string& out) {
  out.clear();
  if (!node || node->type != XML_ELEMENT_NODE) return false;
  std::unique_ptr<xmlChar, XmlCharFree> v(
      xmlGetProp(const_cast<xmlNode*>(node), reinterpret_cast<const xmlChar*>(name)));
  if (!v) return false;
  out = reinterpret_cast<const char*>(v.get());
  return true;
}

std::string xml_attr(const xmlNode* node, const char* name) {
  std::string out;
  xml_attr(node, name, out);
  return out;
}
