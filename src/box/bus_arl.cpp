// The as-run log: one event line per played event, in one file per local
// day of the events' starts. The line is made under the bus lock, as the
// event stands when it is logged, and appended once the lock is released:
// the file system never holds up the scheduler or the handlers.
//
// An event's line is made when the next one plays, so the event on air
// owes its line for as long as it plays. What is owed (that event, lines
// made but not yet appended, lines owed from before a restart) is kept in
// a small record beside the as-run files, rewritten by the autosave
// thread whenever it changes: a box killed while an event plays writes
// that event's line after its restart. Each entry notes how long its
// as-run file was before the line could have been appended, so a line
// that reached the file before the kill is found there and never written
// twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "bus.h"
#include "fileio.h"
#include "log.h"
#include "tc_timecode.h"

namespace {

// A record never grows near this: one entry per owed line.
constexpr size_t kRecordMax = 16 << 20;

std::string arl_name(const bus* b, int64_t start) {
  time_t t = static_cast<time_t>(start / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char name[64];
  snprintf(name, sizeof name, "%04d-%02d-%02d.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return name + b->arl_ext;
}

std::string arl_path(const bus* b, const std::string& name) { return b->path + "/" + name; }

// The whole line and its end in one write on an appending descriptor:
// buses that share a directory never interleave their lines. Only a
// regular file of that name is appended to: a link planted there is not
// followed out of the directory, and a FIFO never holds the write.
int append_line(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return errno == ELOOP ? -EACCES : -errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -EACCES;
  }
  ssize_t n = write(fd, line.data(), line.size());
  int r = n == static_cast<ssize_t>(line.size()) ? 0 : (n < 0 ? -errno : -EIO);
  if (close(fd) != 0 && r == 0) r = -errno;
  return r;
}

// The content of a regular file from offset on (all of it when the file
// is shorter: it was replaced), at most max bytes; false when there is no
// regular file of that name (a link is not followed).
bool read_regular(const std::string& path, int64_t offset, size_t max, std::string* data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (offset < 0 || offset > st.st_size)) offset = 0;
  if (ok && lseek(fd, offset, SEEK_SET) < 0) ok = false;
  char buf[65536];
  while (ok && data->size() < max) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, max - data->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// The as-run file's length now: where a line appended from now on starts
// at the earliest. 0 when there is none.
int64_t arl_size(const bus* b, const std::string& name) {
  struct stat st;
  if (lstat(arl_path(b, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

// Whether the as-run file holds line as a whole line at offset or after.
// Appends are whole lines, so offset (a length the file had) starts one.
bool arl_holds(const bus* b, const std::string& name, int64_t offset, const std::string& line) {
  std::string data;
  if (!read_regular(arl_path(b, name), offset, SIZE_MAX, &data)) return false;
  std::string whole = line + "\n";
  return data.compare(0, whole.size(), whole) == 0 || data.find("\n" + whole) != std::string::npos;
}

// A name the record may give: a file in the bus path, never above it.
bool name_safe(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t at = 0;
  for (;;) {
    size_t end = name.find('/', at);
    std::string part = name.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

// The event line's field n ("" when it has fewer).
std::string field_of(const std::string& line, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = line.find('\t', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return line.substr(at, line.find('\t', at) - at);
}

// Under the bus lock and arl_lock: the record is to be written again once
// this hold ends.
void record_changed(bus* b) {
  b->arl_record_dirty = true;
  b->mutex.later();
}

// Under the bus lock: the line of ev, as it stands, joins the lines to
// append; the lines owed from before a restart go first, and ev owes none
// any more.
void make_line(bus* b, const vantrelbox_event* ev, const std::string& line) {
  bus_arl_restart_release(b);
  std::lock_guard<std::mutex> q(b->arl_lock);
  b->arl_lines.emplace_back(arl_name(b, ev->start), line + "\n");
  auto owed = std::find_if(b->arl_sent.begin(), b->arl_sent.end(),
                           [ev](const bus_arl_owed& o) { return o.sys_id == ev->sys_id; });
  if (owed != b->arl_sent.end()) {
    b->arl_sent.erase(owed);
    record_changed(b);
  }
  b->mutex.later();
}

}  // namespace

int bus_ply_item2arl(bus* b, int index) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  if (index < 0 || index >= p->count()) return -2;
  bus_ply_start_time_settle(p, index);
  const vantrelbox_event* ev = p->items[static_cast<size_t>(index)];
  std::string line = vantrelbox_event_line(ev);
  make_line(b, ev, line);
  if (ev->start_mode != 'G') return 0;
  // A gap filler: when the gap before the next fixed event is still open,
  // a copy of it stands there again (not before a fixed event on air).
  int f = -1;
  for (int i = index + 1; i < p->count(); ++i)
    if (p->items[static_cast<size_t>(i)]->start_mode == 'F') {
      f = i;
      break;
    }
  if (f < 0) return 0;
  bus_ply_start_time_settle(p, f);
  const vantrelbox_event* fixed = p->items[static_cast<size_t>(f)];
  const vantrelbox_event* before = p->items[static_cast<size_t>(f - 1)];
  int64_t end = before->start + tc_frames_to_ms(vantrelbox_event_duration(before, 0));
  if (event_flags(fixed) & EVENT_PLAY_SENT || end >= fixed->start) return 0;
  vantrelbox_event* copy = vantrelbox_event_parse_line(line);
  if (!copy) return 0;
  int at = ply_insert(p, copy, f, 0);
  vantrelbox_event_unref(&copy);
  if (at >= 0) {
    // Registered first: the library may give it its length.
    bus_ply_register_item(b, p->items[static_cast<size_t>(at)]);
    bus_ply_inserted(b, at);
  }
  return 0;
}

void bus_arl_sent(bus* b, const vantrelbox_event* ev) {
  bus_arl_owed owed{ev->sys_id, arl_name(b, ev->start), vantrelbox_event_line(ev)};
  std::lock_guard<std::mutex> q(b->arl_lock);
  // One event is on air at a time: one that left the playlist without its
  // line (deleted while it played) owes none.
  b->arl_sent.clear();
  b->arl_sent.push_back(std::move(owed));
  record_changed(b);
}

void bus_arl_restart_release(bus* b) {
  std::lock_guard<std::mutex> q(b->arl_lock);
  if (b->arl_restart.empty()) return;
  for (const bus_arl_owed& o : b->arl_restart) b->arl_lines.emplace_back(o.name, o.line + "\n");
  b->arl_restart.clear();
  record_changed(b);
}

void bus_arl_close(bus* b) {
  BusGuard g(b->mutex);
  bus_arl_restart_release(b);
  ply* p = b->ply_;
  int i = p->played_sys_id ? bus_ply_find(b, p->played_sys_id) : -2;
  if (i < 0 || !(event_flags(p->items[static_cast<size_t>(i)]) & EVENT_PLAY_SENT)) return;
  bus_ply_start_time_settle(p, i);
  const vantrelbox_event* ev = p->items[static_cast<size_t>(i)];
  make_line(b, ev, vantrelbox_event_line(ev));
}

void bus_arl_flush(bus* b) {
  std::lock_guard<std::mutex> w(b->arl_write_lock);
  std::vector<std::pair<std::string, std::string>> lines;
  {
    std::lock_guard<std::mutex> q(b->arl_lock);
    lines.swap(b->arl_lines);
  }
  for (const auto& [name, line] : lines) {
    std::string path = arl_path(b, name);
    if (append_line(path, line) < 0)
      log_msg(LOG_ERROR, "%s: failed to append to file [%s]", "bus_ply_item2arl", path.c_str());
  }
}

std::string bus_arl_record_path(const bus* b) { return b->path + "/arl-pending-bus" + std::to_string(b->index); }

int bus_arl_record_pass(bus* b) {
  if (!b->arl_record_dirty && !b->arl_record_failed) return 0;
  // A bus without a path keeps no record (it would land in "/"), nor one
  // without a current playlist: nothing of it outlives the box then.
  if (b->path.empty() || b->current.empty()) {
    b->arl_record_dirty = false;
    return 0;
  }
  std::vector<bus_arl_owed> owed;
  std::vector<int64_t> offsets;
  {
    // No line is being appended meanwhile: each offset is the length of
    // its file before the line could reach it.
    std::lock_guard<std::mutex> w(b->arl_write_lock);
    {
      std::lock_guard<std::mutex> q(b->arl_lock);
      b->arl_record_dirty = false;
      owed = b->arl_restart;
      for (const auto& [name, line] : b->arl_lines)
        owed.push_back({0, name, line.substr(0, line.size() - 1)});
      owed.insert(owed.end(), b->arl_sent.begin(), b->arl_sent.end());
    }
    for (const bus_arl_owed& o : owed) offsets.push_back(arl_size(b, o.name));
  }
  std::string text;
  for (size_t i = 0; i < owed.size(); ++i)
    text += std::to_string(offsets[i]) + "\t" + owed[i].name + "\t" + owed[i].line + "\n";
  std::string path = bus_arl_record_path(b);
  int r = 0;
  if (!text.empty())
    r = utils_atomic_write(path, text);
  else if (unlink(path.c_str()) != 0 && errno != ENOENT)
    r = -errno;
  if (r < 0) {
    // Said once until a write succeeds again; tried again on the next pass.
    if (!b->arl_record_failed)
      log_msg(LOG_ERROR, "%s[%d] writing [%s] failed, r=%d", "bus_arl_record_pass", b->index, path.c_str(), r);
    b->arl_record_failed = true;
    return r;
  }
  b->arl_record_failed = false;
  return 1;
}

int bus_arl_restore(bus* b) {
  if (b->path.empty()) return 0;
  std::string path = bus_arl_record_path(b);
  std::string data;
  if (!read_regular(path, 0, kRecordMax, &data)) return 0;
  std::vector<bus_arl_owed> keep;
  size_t at = 0, entries = 0;
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short is no entry
    std::string entry = data.substr(at, end - at);
    at = end + 1;
    ++entries;
    size_t t1 = entry.find('\t');
    size_t t2 = t1 == std::string::npos ? t1 : entry.find('\t', t1 + 1);
    char* num_end = nullptr;
    long long offset = t1 == std::string::npos ? -1 : strtoll(entry.c_str(), &num_end, 10);
    if (t2 == std::string::npos || num_end != entry.c_str() + t1 || offset < 0) continue;
    bus_arl_owed o{0, entry.substr(t1 + 1, t2 - t1 - 1), entry.substr(t2 + 1)};
    if (!name_safe(o.name) || o.line.empty()) continue;
    if (arl_holds(b, o.name, offset, o.line)) continue;
    log_msg(LOG_INFO, "%s[%d] {%s} [%s] played before the restart: its as-run line is owed", "bus_arl_restore",
            b->index, field_of(o.line, 6).c_str(), field_of(o.line, 7).c_str());
    keep.push_back(std::move(o));
  }
  std::lock_guard<std::mutex> q(b->arl_lock);
  b->arl_restart = keep;
  // Entries whose lines the files hold go from the record too.
  if (keep.size() != entries) b->arl_record_dirty = true;
  return static_cast<int>(keep.size());
}
