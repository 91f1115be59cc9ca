#include "item_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fileio.h"
#include "meta_store.h"

namespace {

std::string item_file(const lib_ctx* ctx, const meta_item* item, const char* name) {
  return meta_item_dir(ctx, item->path) + "/" + name;
}

// The whole file, or false when it cannot be opened.
bool read_all(const std::string& path, std::string& data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Line breaks inside a field would split the record when written, and a
// TAB inside a key would move the split; they become blanks when set, so
// memory and file agree.
std::string blank_out(const char* s, const char* chars) {
  std::string out = s ? s : "";
  for (char& c : out) {
    for (const char* p = chars; *p; ++p) {
      if (c == *p) c = ' ';
    }
  }
  return out;
}

int save_file(const std::string& path, const std::string& content) {
  return utils_atomic_write(path, content) == 0 ? 0 : -2;
}

}  // namespace

int subclips_load(lib_ctx* ctx, meta_item* item) {
  item->subclips.clear();
  std::string data;
  if (!read_all(item_file(ctx, item, "subclips.txt"), data)) return -2;
  size_t pos = 0;
  for (;;) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) break;  // an unterminated last line is skipped
    std::string line = data.substr(pos, nl - pos);
    pos = nl + 1;
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    subclip sc;
    sc.mark_in = static_cast<int>(strtol(line.substr(0, t1).c_str(), nullptr, 10));
    sc.duration = static_cast<int>(strtol(line.substr(t1 + 1, t2 - t1 - 1).c_str(), nullptr, 10));
    sc.title = line.substr(t2 + 1);
    item->subclips.push_back(std::move(sc));
  }
  return 0;
}

int subclips_save(lib_ctx* ctx, meta_item* item) {
  std::string out;
  for (const subclip& sc : item->subclips) {
    out += std::to_string(sc.mark_in) + "\t" + std::to_string(sc.duration) + "\t" + sc.title + "\n";
  }
  return save_file(item_file(ctx, item, "subclips.txt"), out);
}

int subclip_add(lib_ctx* ctx, meta_item* item, const subclip& sc) {
  subclip copy{sc.mark_in, sc.duration, blank_out(sc.title.c_str(), "\r\n")};
  item->subclips.push_back(std::move(copy));
  return subclips_save(ctx, item);
}

int subclip_update(lib_ctx* ctx, meta_item* item, int index, const subclip& sc) {
  if (index < 0 || static_cast<size_t>(index) >= item->subclips.size()) return -22;
  item->subclips[static_cast<size_t>(index)] = subclip{sc.mark_in, sc.duration, blank_out(sc.title.c_str(), "\r\n")};
  return subclips_save(ctx, item);
}

int subclip_delete(lib_ctx* ctx, meta_item* item, int index) {
  if (index < 0 || static_cast<size_t>(index) >= item->subclips.size()) return -22;
  item->subclips.erase(item->subclips.begin() + index);
  return subclips_save(ctx, item);
}

int vars_load(lib_ctx* ctx, meta_item* item) {
  item->vars.clear();
  std::string data;
  if (!read_all(item_file(ctx, item, "vars.txt"), data)) return -2;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? data.size() : nl + 1;
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    item->vars.push_back(meta_var{line.substr(0, tab), line.substr(tab + 1)});
  }
  return 0;
}

int vars_save(lib_ctx* ctx, meta_item* item) {
  std::string out;
  for (const meta_var& v : item->vars) out += v.key + "\t" + v.val + "\n";
  return save_file(item_file(ctx, item, "vars.txt"), out);
}

int var_find(lib_ctx*, meta_item* item, const char* key) {
  if (!key) return -2;
  for (size_t i = 0; i < item->vars.size(); ++i) {
    if (item->vars[i].key == key) return static_cast<int>(i);
  }
  return -2;
}

int var_set(lib_ctx* ctx, meta_item* item, const char* key, const char* val) {
  std::string k = blank_out(key, "\t\r\n");
  std::string v = blank_out(val, "\r\n");
  int i = var_find(ctx, item, k.c_str());
  if (i >= 0) {
    item->vars[static_cast<size_t>(i)].val = v;
  } else {
    item->vars.push_back(meta_var{k, v});
  }
  return vars_save(ctx, item);
}

int var_delete(lib_ctx* ctx, meta_item* item, int index) {
  if (index < 0 || static_cast<size_t>(index) >= item->vars.size()) return -22;
  item->vars.erase(item->vars.begin() + index);
  return vars_save(ctx, item);
}
