/*
 * Loads and saves one item's subclips and variables as TAB-separated text files in its meta
 * directory. Loading replaces the item's vector with the lines that can be split. An edit copies
 * that vector, changes the copy and hands it to save_then_swap, which writes the file before the
 * copy takes over. Subclips and variables are addressed by their position in the vector, so a
 * delete moves the later ones down by one.
 */
#include "item_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fileio.h"
#include "meta_store.h"

namespace {

std::string item_file(const lib_ctx* ctx, const meta_item* item, const char* name) {
  return meta_item_dir(ctx, item->path) + "/" + name;
}

// The item's whole file (name below dirfd, or by its path when dirfd is
// -1), or false when it cannot be opened.
bool read_all(const lib_ctx* ctx, const meta_item* item, int dirfd, const char* name, std::string& data) {
  if (dirfd >= 0) return utils_read_whole_at(dirfd, name, data);
  return utils_read_whole_at(AT_FDCWD, item_file(ctx, item, name).c_str(), data);
}

// Line breaks inside a field would split the record when written, and a
// TAB inside a key would move the split; they become blanks when set, so
// memory and file agree.
std::string blank_out(const char* s, const char* chars) {
  // Null counts as empty. Characters are replaced one for one, so the key "a\tb" is stored as "a
  // b" and keeps its length.
  std::string out = s ? s : "";
  for (char& c : out) {
    for (const char* p = chars; *p; ++p) {
      if (c == *p) c = ' ';
    }
  }
  return out;
}

int save_file(const std::string& path, const std::string& content) {
  // Whatever code the writer fails with, the caller sees -2.
  return utils_atomic_write(path, content) == 0 ? 0 : -2;
}

}  // namespace

int subclips_load(lib_ctx* ctx, meta_item* item, int dirfd) {
  // Cleared before the read, so after a -2 the item has no subclips rather than old ones.
  item->subclips.clear();
  std::string data;
  if (!read_all(ctx, item, dirfd, "subclips.txt", data)) return -2;
  size_t pos = 0;
  for (;;) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) break;  // an unterminated last line is skipped
    std::string line = data.substr(pos, nl - pos);
    pos = nl + 1;
    // In "250\t100\tIntro\tA" the TABs are at 3 and 7, which gives 250, 100 and the title
    // "Intro\tA". Later TABs belong to the title, so titles need only their line breaks blanked. A
    // line with fewer than two TABs is skipped.
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    subclip sc;
    // strtol yields 0 for text that does not start with a number, so such a line still becomes a
    // subclip.
    sc.mark_in = static_cast<int>(strtol(line.substr(0, t1).c_str(), nullptr, 10));
    sc.duration = static_cast<int>(strtol(line.substr(t1 + 1, t2 - t1 - 1).c_str(), nullptr, 10));
    sc.title = line.substr(t2 + 1);
    item->subclips.push_back(std::move(sc));
  }
  return 0;
}

namespace {

std::string subclips_text(const std::vector<subclip>& subclips) {
  std::string out;
  for (const subclip& sc : subclips) {
    out += std::to_string(sc.mark_in) + "\t" + std::to_string(sc.duration) + "\t" + sc.title + "\n";
  }
  return out;
}

// A change is made on a copy and takes the item's place only once the file
// holds it: a failed save leaves memory equal to the file.
template <typename T>
int save_then_swap(lib_ctx* ctx, meta_item* item, const char* name, std::vector<T>& held, std::vector<T>& next,
                   std::string (*text)(const std::vector<T>&)) {
  int r = save_file(item_file(ctx, item, name), text(next));
  if (r == 0) held.swap(next);
  return r;
}

int subclips_replace(lib_ctx* ctx, meta_item* item, std::vector<subclip>&& next) {
  return save_then_swap(ctx, item, "subclips.txt", item->subclips, next, subclips_text);
}

}  // namespace

// Writes the list as it stands in memory. The add, update and delete functions do not need it, as
// they save for themselves.
int subclips_save(lib_ctx* ctx, meta_item* item) {
  return save_file(item_file(ctx, item, "subclips.txt"), subclips_text(item->subclips));
}

int subclip_add(lib_ctx* ctx, meta_item* item, const subclip& sc) {
  std::vector<subclip> next = item->subclips;
  next.push_back(subclip{sc.mark_in, sc.duration, blank_out(sc.title.c_str(), "\r\n")});
  return subclips_replace(ctx, item, std::move(next));
}

int subclip_update(lib_ctx* ctx, meta_item* item, int index, const subclip& sc) {
  // With three subclips, 0 to 2 pass and 3 is refused; a refusal touches neither memory nor file.
  if (index < 0 || static_cast<size_t>(index) >= item->subclips.size()) return -22;
  std::vector<subclip> next = item->subclips;
  next[static_cast<size_t>(index)] = subclip{sc.mark_in, sc.duration, blank_out(sc.title.c_str(), "\r\n")};
  return subclips_replace(ctx, item, std::move(next));
}

int subclip_delete(lib_ctx* ctx, meta_item* item, int index) {
  if (index < 0 || static_cast<size_t>(index) >= item->subclips.size()) return -22;
  std::vector<subclip> next = item->subclips;
  // The order of the rest is kept: after deleting index 1, the former index 2 is 1, so an index
  // obtained earlier may now name another subclip.
  next.erase(next.begin() + index);
  return subclips_replace(ctx, item, std::move(next));
}

int vars_load(lib_ctx* ctx, meta_item* item, int dirfd) {
  item->vars.clear();
  std::string data;
  if (!read_all(ctx, item, dirfd, "vars.txt", data)) return -2;
  size_t pos = 0;
  // Unlike in subclips_load, a last line without a line break counts: "a\t1\nb\t2" gives two
  // variables.
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? data.size() : nl + 1;
    // The line ends at its first CR, so files with CRLF line ends load without a CR in the values.
    // The cut comes before the TAB search, so a CR ahead of the TAB drops the line.
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // Split at the first TAB, so a value may hold more of them. Repeated keys are not merged here;
    // var_find and vars_set then work on the first one.
    item->vars.push_back(meta_var{line.substr(0, tab), line.substr(tab + 1)});
  }
  return 0;
}

namespace {

std::string vars_text(const std::vector<meta_var>& vars) {
  std::string out;
  for (const meta_var& v : vars) out += v.key + "\t" + v.val + "\n";
  return out;
}

int vars_replace(lib_ctx* ctx, meta_item* item, std::vector<meta_var>&& next) {
  return save_then_swap(ctx, item, "vars.txt", item->vars, next, vars_text);
}

}  // namespace

int vars_save(lib_ctx* ctx, meta_item* item) { return save_file(item_file(ctx, item, "vars.txt"), vars_text(item->vars)); }

// Compares the key as given, without blanking it: a key set as "a\tb" is found only as "a b". A
// null key and an unknown one both give -2.
int var_find(lib_ctx*, meta_item* item, const char* key) {
  if (!key) return -2;
  for (size_t i = 0; i < item->vars.size(); ++i) {
    if (item->vars[i].key == key) return static_cast<int>(i);
  }
  return -2;
}

int vars_set(lib_ctx* ctx, meta_item* item, const std::vector<meta_var>& pairs) {
  std::vector<meta_var> next = item->vars;
  for (const meta_var& p : pairs) {
    // Blanked before the search, so the lookup uses the form in which the key is stored.
    std::string k = blank_out(p.key.c_str(), "\t\r\n");
    std::string v = blank_out(p.val.c_str(), "\r\n");
    auto same = [&k](const meta_var& m) { return m.key == k; };
    // The search runs over the growing copy, so a key repeated in pairs updates the entry made
    // just before: a=1 then a=2 leaves one entry, a=2.
    auto found = std::find_if(next.begin(), next.end(), same);
    if (found != next.end()) {
      found->val = std::move(v);
    } else {
      next.push_back(meta_var{std::move(k), std::move(v)});
    }
  }
  return vars_replace(ctx, item, std::move(next));
}

int var_set(lib_ctx* ctx, meta_item* item, const char* key, const char* val) {
  // A null key is not refused; it sets the variable whose key is empty.
  return vars_set(ctx, item, {meta_var{key ? key : "", val ? val : ""}});
}

int var_delete(lib_ctx* ctx, meta_item* item, int index) {
  // A -2 from var_find passed on as the index ends here as -22.
  if (index < 0 || static_cast<size_t>(index) >= item->vars.size()) return -22;
  std::vector<meta_var> next = item->vars;
  next.erase(next.begin() + index);
  return vars_replace(ctx, item, std::move(next));
}

namespace {

// "<base>.XXXXXX" as the atomic writer names its temporary files.
bool temp_of(std::string_view name, std::string_view base) {
  // The 7 is the dot and six characters: "vars.txt.a1B2c3" is 8 + 7 = 15 long. Testing the length
  // first keeps the read of the dot's position in range.
  if (name.size() != base.size() + 7 || name.substr(0, base.size()) != base || name[base.size()] != '.') return false;
  for (char c : name.substr(base.size() + 1)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

bool item_files_leftover(int dirfd, const char* name) {
  std::string_view n = name;
  bool temp = temp_of(n, "vars.txt") || temp_of(n, "subclips.txt");
  bool thumb = n.starts_with("thumb_") && n.ends_with(".jpg");
  if (!temp && !thumb) return false;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // A temporary file counts whatever its size; a thumbnail with content is a finished one and
  // stays.
  return temp || st.st_size == 0;
}
