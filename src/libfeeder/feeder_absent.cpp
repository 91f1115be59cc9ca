/*
 * Keeps the names of missing media in memory and mirrors them to the absent list file. The vector
 * absent holds the order and absent_seen the same names for quick look-ups, so an addition or
 * removal has to change both. Confirming an event adds its name, the orphan step drops names that
 * no event reports any longer, and both rewrite the file only when the list has changed.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "feeder.h"
#include "fileio.h"
#include "log.h"

namespace {

// The part of a media id after its last "/".
std::string media_name(const std::string& media_id) {
  size_t slash = media_id.rfind('/');
  // "news/a.mov" gives "a.mov", so events that differ only in their directory share one entry in
  // the list.
  return slash == std::string::npos ? media_id : media_id.substr(slash + 1);
}

}  // namespace

// Removes the file only; the names in memory stay, and the next save writes them out again.
int absent_list_clear(feeder_instance* inst) {
  log_msg(LOG_INFO, "%s: removing [%s]", __func__, inst->absent_path.c_str());
  if (unlink(inst->absent_path.c_str()) != 0) {
    int r = -errno;
    log_msg(LOG_ERROR, "%s: unlink(%s)=%d", __func__, inst->absent_path.c_str(), r);
    return r;
  }
  return 0;
}

int absent_list_save(feeder_instance* inst) {
  log_msg(LOG_INFO, "%s: updating [%s]", __func__, inst->absent_path.c_str());
  if (inst->absent_path.size() < 5) return -22;
  // Rewritten whole through a temporary file: a failed write leaves the
  // old list as it was.
  AtomicFile f(inst->absent_path);
  int r = f.open();
  for (const auto& name : inst->absent) {
    // After the first failure the remaining names are skipped, so r still holds that error for the
    // log and the caller.
    if (r == 0) r = f.write(name + "\r\n");
  }
  if (r == 0) r = f.commit();
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: failed to open [%s], r=%d : %s", __func__, inst->absent_path.c_str(), r, strerror(-r));
  }
  return r;
}

int absent_list_confirm(feeder_instance* inst, const vantrelbox_event& ev) {
  std::string name = media_name(ev.media_id);
  if (inst->absent_seen.count(name)) {
    for (size_t i = 0; i < inst->absent.size(); ++i) {
      if (inst->absent[i] == name) return static_cast<int>(i);
    }
  }
  inst->absent.push_back(name);
  inst->absent_seen.insert(name);
  log_msg(LOG_INFO, "%s: new item=[%s]{%s}", __func__, name.c_str(), ev.media_id.c_str());
  // The result of the save is not passed on: after a failed write the name stays in memory and
  // goes out with the next save.
  absent_list_save(inst);
  return 0;
}

int absent_list_orphan(feeder_instance* inst, const std::vector<vantrelbox_event>& events) {
  log_msg(LOG_INFO, "%s: events_count=%d", __func__, static_cast<int>(events.size()));
  if (inst->absent.empty()) return -2;
  std::unordered_set<std::string> reported;
  for (const auto& ev : events) reported.insert(media_name(ev.media_id));
  int removed = 0;
  std::vector<std::string> kept;
  for (auto& name : inst->absent) {
    if (reported.count(name)) {
      kept.push_back(std::move(name));
      continue;
    }
    log_msg(LOG_INFO, "%s: item [%s] no more here", __func__, name.c_str());
    inst->absent_seen.erase(name);
    ++removed;
  }
  inst->absent = std::move(kept);
  if (removed) {
    log_msg(LOG_INFO, "%s: orphaned %d items", __func__, removed);
    absent_list_save(inst);
  }
  return 0;
}
