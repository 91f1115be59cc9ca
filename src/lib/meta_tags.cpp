#include "meta_tags.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio.h"
#include "log.h"

int meta_tag_push(meta_tag_list* list, const char* name, const void* value, int size) {
  if (!list || !name || !value || size < 0) return -22;
  try {
    meta_tag tag;
    tag.name = name;
    if (size == 0) {
      const char* text = static_cast<const char*>(value);
      tag.value.assign(text, strlen(text) + 1);
    } else {
      tag.value.assign(static_cast<const char*>(value), static_cast<size_t>(size));
    }
    list->tags.push_back(std::move(tag));
  } catch (const std::bad_alloc&) {
    return -12;
  }
  return 0;
}

const char* meta_tag_find(const meta_tag_list* list, const char* name, int* size) {
  if (!list || !name) return nullptr;
  for (auto it = list->tags.rbegin(); it != list->tags.rend(); ++it) {
    if (it->name == name) {
      if (size) *size = static_cast<int>(it->value.size());
      return it->value.c_str();
    }
  }
  return nullptr;
}

const char* meta_tag_get(const meta_tag_list* tags, char kind, const char* name, int* size) {
  if (!tags) return nullptr;
  if (kind == 'f') return meta_tag_find(&tags[META_TAGS_FORMAT], name, size);
  if (kind == 't') return meta_tag_find(&tags[META_TAGS_THUMBS], name, size);
  for (int i = 0; i < META_TAG_STREAMS; ++i) {
    const char* type = meta_tag_find(&tags[i], "codec_type", nullptr);
    if (type && type[0] == kind) return meta_tag_find(&tags[i], name, size);
  }
  return nullptr;
}

void meta_tags_free(meta_tag_list* list) {
  if (list) std::vector<meta_tag>().swap(list->tags);
}

void meta_tags_free_all(meta_tag_list* tags) {
  if (!tags) return;
  for (int i = 0; i < META_TAG_LISTS; ++i) meta_tags_free(&tags[i]);
}

namespace {

// key=value with the quoted form first: a quoted value runs to the next
// double quote, an unquoted one to the end of the line.
bool split_key_value(const std::string& rest, std::string& key, std::string& value) {
  size_t eq = rest.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  key = rest.substr(0, eq);
  std::string v = rest.substr(eq + 1);
  if (!v.empty() && v[0] == '"') {
    size_t close = v.find('"', 1);
    if (close != std::string::npos) {
      value = v.substr(1, close - 1);
      return true;
    }
  }
  size_t end = v.find_first_of("\r\n");
  value = end == std::string::npos ? v : v.substr(0, end);
  return true;
}

constexpr char kStreamPrefix[] = "streams.stream.";
constexpr char kFormatPrefix[] = "format.";

// 1 parsed into list/key/value, 0 a stream number out of range (ignored),
// -1 no known form.
int parse_desc_line(const std::string& line, int& list, std::string& key, std::string& value) {
  if (line.compare(0, sizeof kStreamPrefix - 1, kStreamPrefix) == 0) {
    size_t p = sizeof kStreamPrefix - 1;
    size_t digits = 0;
    long n = 0;
    while (p + digits < line.size() && isdigit(static_cast<unsigned char>(line[p + digits]))) {
      if (n < 1000000) n = n * 10 + (line[p + digits] - '0');
      ++digits;
    }
    if (digits > 0 && p + digits < line.size() && line[p + digits] == '.' &&
        split_key_value(line.substr(p + digits + 1), key, value)) {
      // Only 32 stream lists exist; later streams are not served.
      if (n >= META_TAG_STREAMS) return 0;
      list = static_cast<int>(n);
      return 1;
    }
  }
  if (line.compare(0, sizeof kFormatPrefix - 1, kFormatPrefix) == 0 &&
      split_key_value(line.substr(sizeof kFormatPrefix - 1), key, value)) {
    list = META_TAGS_FORMAT;
    return 1;
  }
  return -1;
}

}  // namespace

int meta_data_load(const char* path, meta_tag_list* tags) {
  std::string key, value;
  int r = utils_for_each_line(path, [&](const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) return true;
    int list = -1;
    int p = parse_desc_line(line, list, key, value);
    if (p < 0) {
      log_msg(LOG_ERROR, "meta_data_load: WARNING! UNPARSABLE TAG [%s]\n", line.c_str());
    } else if (p > 0 && meta_tag_push(&tags[list], key.c_str(), value.c_str(), 0) == -12) {
      log_msg(LOG_ERROR, "meta_data_load: ERROR: NO MEMORY!\n");
    }
    return true;
  });
  return r == 0 ? 0 : -2;
}

double meta_item_duration(const meta_tag_list* tags) {
  const char* values[3] = {meta_tag_get(tags, 'f', "duration", nullptr),
                           meta_tag_get(tags, 'v', "duration", nullptr),
                           meta_tag_get(tags, 'a', "duration", nullptr)};
  bool any = false;
  double best = 0;
  if (!tags) return 0;
  for (const char* v : values) {
    if (!v) continue;
    double d = strtod(v, nullptr);
    if (std::isnan(d)) d = 0;  // a NaN would break the ordering of the search
    if (!any || d < best) best = d;
    any = true;
  }
  return best;
}
