/*
 * Walks a BXF schedule with libxml2 and hands at most one box event per ScheduledEvent to a
 * callback. bxf_parse checks the path from the root and passes each ScheduledEvent on;
 * bxf_parse_ScheduledEvent fills an event from the EventData elements and delivers it once the
 * whole element has passed. The context counts the deliveries of a parse, and that count decides
 * whether the start date is still reported.
 */
#include "bxf.h"

#include <libxml/parser.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "plyconv_category.h"
#include "plyconv_event.h"
#include "plyconv_xml.h"

namespace {

// One log for all contexts: bxf_set_log_hook takes no context, so a new hook applies to each of
// them.
PlyconvLog g_log;

// Every trace line starts with the module, the function and the line.
#define BXF_TRACE(func, fmt, ...) g_log("%s:%s:%d " fmt, "bxf", func, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// %p in a variadic call expects a void pointer, hence the cast.
const void* ptr(const xmlNode* n) { return static_cast<const void*>(n); }

}  // namespace

// delivered starts at 0 with each document that could be read; the other fields are set by
// bxf_init and stay.
struct bxf {
  int flags = 0;
  int delivered = 0;
  std::optional<std::string> aspect;
  CategoryTable categories;
};

// The match is exact, including case. libxml2 keeps a namespace prefix apart from the name, so a
// prefixed element matches by its local name.
const xmlNode* bxf_child_by_name(const xmlNode* first, const char* name) {
  for (const xmlNode* n = first; n; n = n->next)
    if (n->name && !strcmp(reinterpret_cast<const char*>(n->name), name)) return n;
  return nullptr;
}

namespace {

// The helpers below trace under this name too; the line number in the trace tells them apart.
const char kEvent[] = "bxf_parse_ScheduledEvent";

// Content: names and house numbers are traced only. False when a ContentId
// does not begin with its HouseNumber.
bool content(const xmlNode* node) {
  for (const xmlNode* c = node->children; c; c = c->next) {
    BXF_TRACE(kEvent, "Content_child=%p, Content_child->name=[%s]", ptr(c), xml_name(c));
    if (xml_is(c, "Name")) {
      BXF_TRACE(kEvent, "Content/Name=[%s]", xml_text(c).c_str());
    } else if (xml_is(c, "ContentId")) {
      const xmlNode* hn = c->children;
      if (!hn) {
        BXF_TRACE(kEvent, "HouseNumber_node==NULL");
        return false;
      }
      // HouseNumber has to be the first child; it is not searched for among later ones.
      if (!xml_is(hn, "HouseNumber")) {
        BXF_TRACE(kEvent, "HouseNumber_node->name==[%s]", xml_name(hn));
        return false;
      }
      BXF_TRACE(kEvent, "Content/ContentId/HouseNumber=[%s]", xml_text(hn).c_str());
    }
  }
  return true;
}

// The node named name among the siblings from first on, traced when
// missing.
const xmlNode* step(const xmlNode* first, const char* name) {
  const xmlNode* n = bxf_child_by_name(first, name);
  if (!n) BXF_TRACE(kEvent, "<%s> not found", name);
  return n;
}

// EventData: values go into the event only for the primary one. False
// when a time element is missing.
bool event_data(bxf* ctx, const xmlNode* node, vantrelbox_event* ev, void* user, bxf_startdate_cb date_cb) {
  std::string type = xml_attr(node, "eventType");
  BXF_TRACE(kEvent, "attr_eventType=[%s]", type.c_str());
  // An int because the trace below prints it with %d.
  int primary = type == "Primary";
  for (const xmlNode* c = node->children; c; c = c->next) {
    BXF_TRACE(kEvent, "Content_child=%p, Content_child->name=[%s], f_primary=%d", ptr(c), xml_name(c), primary);
    if (xml_is(c, "EventTitle")) {
      std::string v = xml_text(c);
      BXF_TRACE(kEvent, "EventData/EventTitle=[%s]", v.c_str());
      if (primary) plyconv_set(ev->title, v, VANTRELBOX_TEXT_LEN);
    } else if (xml_is(c, "StartMode")) {
      std::string v = xml_text(c);
      BXF_TRACE(kEvent, "EventData/StartMode=[%s]", v.c_str());
      // "Fixed" gives 'F'; any other text gives a blank.
      if (primary) ev->start_mode = v == "Fixed" ? 'F' : ' ';
    } else if (xml_is(c, "EndMode")) {
      BXF_TRACE(kEvent, "EventData/EndMode=[%s]", xml_text(c).c_str());
    } else if (xml_is(c, "LengthOption")) {
      const xmlNode* d = step(c->children, "Duration");
      // After a missing element the later steps are skipped, so just the first gap is traced and
      // tc ends up null.
      const xmlNode* sd = d ? step(d->children, "SmpteDuration") : nullptr;
      const xmlNode* tc = sd ? step(sd->children, "SmpteTimeCode") : nullptr;
      // Applies to non-primary data as well: a missing time code there drops the whole event,
      // primary values included.
      if (!tc) return false;
      std::string v = xml_text(tc);
      BXF_TRACE(kEvent, "EventData/LengthOption/Duration/SmpteDuration/SmpteTimeCode=[%s]", v.c_str());
      if (primary) plyconv_set(ev->duration, v, VANTRELBOX_TC_LEN);
    } else if (xml_is(c, "StartDateTime")) {
      const xmlNode* sdt = step(c->children, "SmpteDateTime");
      const xmlNode* tc = sdt ? step(sdt->children, "SmpteTimeCode") : nullptr;
      if (!tc) return false;
      std::string v = xml_text(tc);
      std::string date = xml_attr(sdt, "broadcastDate");
      BXF_TRACE(kEvent, "EventData/StartDateTime/SmpteDateTime/SmpteTimeCode=[%s]", v.c_str());
      BXF_TRACE(kEvent, "EventData/StartDateTime/SmpteDateTime[broadcastDate]=[%s]", date.c_str());
      // Reported for as long as nothing was delivered, from primary data or not. The callback can
      // therefore run more than once: two EventData with a start time in the first event give two
      // calls.
      if (ctx->delivered == 0 && date_cb) date_cb(date.c_str(), user);
      if (primary) plyconv_set(ev->start_time, v, VANTRELBOX_TC_LEN);
    }
  }
  return true;
}

}  // namespace

int bxf_parse_ScheduledEvent(bxf* ctx, const xmlNode* node, void* user, bxf_event_cb cb, bxf_startdate_cb date_cb) {
  if (!ctx || !node) return -EINVAL;
  // Stays empty until the first EventData. Further EventData of the same ScheduledEvent write into
  // the same event.
  PlyconvEvent ev;
  for (const xmlNode* se = node->children; se; se = se->next) {
    if (!xml_is(se, "ScheduleElements")) {
      BXF_TRACE(kEvent, "ScheduleElements_node=%p, ScheduleElements_node->name=[%s]", ptr(se), xml_name(se));
      // An early return skips the delivery at the end, so one unexpected element drops the event
      // even when its values were already read.
      return -ENOENT;
    }
    for (const xmlNode* c = se->children; c; c = c->next) {
      if (xml_is(c, "Content")) {
        if (!content(c)) return -ENOENT;
      } else if (xml_is(c, "EventData")) {
        if (!ev) ev = plyconv_event_new();
        if (!event_data(ctx, c, ev.get(), user, date_cb)) return -ENOENT;
      } else {
        BXF_TRACE(kEvent, "node=%p, node->name=[%s]", ptr(c), xml_name(c));
        return -ENOENT;
      }
    }
  }
  // The callback gets the event only after all elements have passed. The count grows even without
  // a callback, which ends the start date reports.
  if (ev) {
    if (cb) cb(ev.get(), user);
    ctx->delivered++;
  }
  return 0;
}

int bxf_init(bxf** out, int flags, const char* aspect, const char* category2type) {
  // Checks that the loaded libxml2 fits the headers this was built with.
  LIBXML_TEST_VERSION;
  if (!out) return -EINVAL;
  *out = nullptr;
  try {
    bxf* ctx = new bxf();
    ctx->flags = flags;
    if (aspect) ctx->aspect = aspect;
    ctx->categories.load(category2type, g_log, "bxf_init");
    *out = ctx;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

int bxf_parse(bxf* ctx, const char* path, void* user, bxf_event_cb cb, bxf_startdate_cb date_cb) {
  static const char kParse[] = "bxf_parse";
  if (!ctx) return -EINVAL;
  // Running out of memory anywhere in the walk ends it with -ENOMEM; events delivered before that
  // stay delivered.
  try {
    XmlDoc doc;
    if (doc.read(path) < 0) return -EINVAL;
    // Reset for each document, so that a second parse with the same context reports its start date
    // again.
    ctx->delivered = 0;
    const xmlNode* root = doc.root();
    if (!xml_is(root, "BxfMessage")) return -ENOENT;
    // The very first child nodes: a document with blanks between these
    // elements does not follow the path.
    const xmlNode* data = root->children;
    BXF_TRACE(kParse, "BxfData_node=%p, BxfData_node->name=[%s]", ptr(data), xml_name(data));
    if (!xml_is(data, "BxfData")) return -ENOENT;
    const xmlNode* schedule = data->children;
    BXF_TRACE(kParse, "Schedule_node=%p, Schedule_node->name=[%s]", ptr(schedule), xml_name(schedule));
    if (!xml_is(schedule, "Schedule")) return -ENOENT;
    for (const xmlNode* c = schedule->children; c; c = c->next) {
      if (xml_is(c, "ScheduleName") || xml_is(c, "Channel")) continue;
      BXF_TRACE(kParse, "ScheduledEvent_node=%p, ScheduledEvent_node->name=[%s]", ptr(c), xml_name(c));
      // The result is not looked at: a dropped event does not stop the ones after it.
      if (xml_is(c, "ScheduledEvent")) bxf_parse_ScheduledEvent(ctx, c, user, cb, date_cb);
    }
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

int bxf_destroy(bxf** ctx) {
  if (!ctx || !*ctx) return -EINVAL;
  delete *ctx;
  *ctx = nullptr;
  // Acts on the whole process, not on this context, so other libxml2 work has to be finished by
  // then.
  xmlCleanupParser();
  return 0;
}

void bxf_set_log_hook(plyconv_log_hook hook) { g_log.set(hook); }
