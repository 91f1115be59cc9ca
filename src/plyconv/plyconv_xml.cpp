#include "plyconv_xml.h"

#include <libxml/entities.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "utf8.h"

namespace {

// Internal entities may name each other; the parser has already refused
// loops, the bound only keeps a deep chain from recursing without end.
constexpr int kEntityDepth = 16;

// A document whose entity references would expand to more text than this
// is refused: a file of a hundred kilobytes can name a large entity ten
// thousand times, and every text read from it would be gigabytes.
constexpr size_t kExpansionMax = 4 << 20;

// The text of a node as it is gathered, cut at its bound on a character
// boundary; once cut, nothing more is taken (nor expanded).
struct Gather {
  std::string& out;
  size_t max;
  bool full = false;

  void add(const xmlChar* content) {
    if (full || !content) return;
    const char* s = reinterpret_cast<const char*>(content);
    size_t len = strlen(s);
    size_t room = max - out.size();
    if (len <= room) {
      out.append(s, len);
      return;
    }
    out.append(s, utf8_cut_len(s, len, room));
    full = true;
  }
};

void append_text(const xmlNode* first, Gather& g, int depth) {
  for (const xmlNode* c = first; c && !g.full; c = c->next) {
    switch (c->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        g.add(c->content);
        break;
      case XML_ELEMENT_NODE:
        append_text(c->children, g, depth);
        break;
      case XML_ENTITY_REF_NODE: {
        if (depth >= kEntityDepth) break;
        const xmlEntity* ent = xmlGetDocEntity(c->doc, c->name);
        if (ent && ent->etype == XML_INTERNAL_GENERAL_ENTITY) append_text(ent->children, g, depth + 1);
        break;
      }
      default:
        break;
    }
  }
}

// The bytes the entity references of a document expand to, summed up to
// just past kExpansionMax (each entity's own size is counted once).
class ExpansionCount {
 public:
  explicit ExpansionCount(xmlDoc* doc) : doc_(doc) {}

  bool over() {
    walk(xmlDocGetRootElement(doc_), 0, 1);
    return total_ > kExpansionMax;
  }

 private:
  static size_t sat(size_t a, size_t b) { return a > kExpansionMax || b > kExpansionMax ? kExpansionMax + 1 : a + b; }

  // The text the nodes from first on give, entity references expanded
  // (attributes and element text alike).
  size_t walk(const xmlNode* first, int depth, int top) {
    size_t n = 0;
    for (const xmlNode* c = first; c && total_ <= kExpansionMax; c = c->next) {
      switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          if (!top && c->content) n = sat(n, strlen(reinterpret_cast<const char*>(c->content)));
          break;
        case XML_ELEMENT_NODE:
          for (const xmlAttr* a = c->properties; a; a = a->next) n = sat(n, walk(a->children, depth, top));
          n = sat(n, walk(c->children, depth, top));
          break;
        case XML_ENTITY_REF_NODE: {
          size_t e = entity(xmlGetDocEntity(c->doc, c->name), depth);
          if (top) total_ = sat(total_, e);
          n = sat(n, e);
          break;
        }
        default:
          break;
      }
    }
    return n;
  }

  size_t entity(const xmlEntity* ent, int depth) {
    if (!ent || ent->etype != XML_INTERNAL_GENERAL_ENTITY || depth >= kEntityDepth) return 0;
    auto it = sizes_.find(ent);
    if (it != sizes_.end()) return it->second;
    size_t n = walk(ent->children, depth + 1, 0);
    sizes_[ent] = n;
    return n;
  }

  xmlDoc* doc_;
  size_t total_ = 0;
  std::unordered_map<const xmlEntity*, size_t> sizes_;
};

struct XmlCharFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
};

}  // namespace

int XmlDoc::read(const char* path) {
  reset();
  if (!path) return -EINVAL;
  doc_ = xmlReadFile(path, nullptr, XML_PARSE_NONET);
  if (doc_ && ExpansionCount(doc_).over()) {
    xmlGenericError(xmlGenericErrorContext, "%s: entity references expand beyond %d bytes, not read\n", path,
                    static_cast<int>(kExpansionMax));
    reset();
  }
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

std::string xml_text(const xmlNode* node, size_t max) {
  std::string out;
  if (!node) return out;
  Gather g{out, max};
  if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
    g.add(node->content);
  else
    append_text(node->children, g, 0);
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
