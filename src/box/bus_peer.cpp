// The peer copies between boxes, over the box client calls.
#include "bus_peer.h"

#include <cerrno>
#include <ctime>

#include "log.h"
#include "vantrelbox.h"

namespace {

const char* const kDownload = "ctl_method_LoadPlaylist";
const char* const kUpload = "bus_ply_append";

}  // namespace

// Returns 0 or a negative error. The file at path is written only after the whole remote list was
// read into a local copy, so a failure before the save leaves it as it was.
int bus_peer_download(const std::string& url, int peer_bus, const std::string& path) {
  log_msg(LOG_ERROR, "%s: will try download [%s]", kDownload, path.c_str());
  vantrelbox_state st{};
  int slot = vantrelbox_snapshot_curr(url.c_str(), peer_bus, &st);
  if (slot < 0) {
    log_msg(LOG_ERROR, "%s: vantrelbox_snapshot_curr(%s, %d) failed with %d", kDownload, url.c_str(), peer_bus, slot);
    return slot;
  }
  // The slot is a copy of the peer's playlist made together with this state.
  int64_t expected = st.count;
  log_msg(LOG_ERROR, "%s: loading remote peer (%s, %d, %d)", kDownload, url.c_str(), peer_bus, slot);
  ply* copy = nullptr;
  int r = ply_new(&copy);
  int got = 0;
  // The loop does not stop at the expected count: a failed or empty read ends it, and that looks
  // the same at the end of the list as halfway. Only the comparison below tells them apart: with 5
  // expected and 3 read, r becomes -EIO.
  while (r == 0) {
    vantrelbox_event* ev = nullptr;
    if (vantrelbox_snapshot_get_event(url.c_str(), peer_bus, slot, got, &ev, nullptr) < 0 || !ev) break;
    r = ply_insert(copy, ev, -1, 0) < 0 ? -ENOMEM : 0;
    // Dropped whether or not the insert worked, so a failed insert leaves no reference behind.
    vantrelbox_event_unref(&ev);
    if (r == 0) ++got;
  }
  log_msg(LOG_ERROR, "%s: got %d remote events", kDownload, got);
  if (r == 0 && got != expected) {
    // A copy cut short by a failed read would replace a good playlist with
    // part of one: the older file stays and is what gets loaded.
    log_msg(LOG_ERROR, "%s: remote peer (%s, %d) counted %lld events but %d were read: [%s] kept", kDownload,
            url.c_str(), peer_bus, static_cast<long long>(expected), got, path.c_str());
    r = -EIO;
  }
  if (r == 0) {
    r = ply_save(copy, path);
    if (r < 0) log_msg(LOG_ERROR, "%s: writing [%s] failed, r=%d", kDownload, path.c_str(), r);
  }
  // Every path that got a slot comes through here, so the local copy and the peer's slot are
  // released after errors too.
  ply_destroy(&copy);
  vantrelbox_snapshot_destroy(url.c_str(), peer_bus, slot, nullptr);
  return r;
}

// Without a slave URL there is nothing to do, and that counts as success. The append is requested
// only once every event was added and the snapshot saved, so a failed add never leads to a partial
// append.
int bus_peer_upload(bus* b, const ply* events) {
  if (!b || !events || b->peer_slave_url.empty()) return 0;
  // Points into the bus's own string, which must stay unchanged until the last call below.
  const char* url = b->peer_slave_url.c_str();
  int peer_bus = b->peer_slave_bus;
  log_msg(LOG_ERROR, "%s: will try to append that playlist to slave", kUpload);
  int slot = vantrelbox_snapshot_new(url, peer_bus, nullptr);
  if (slot < 0) {
    log_msg(LOG_ERROR, "%s: vantrelbox_snapshot_new(%s, %d) failed with %d", kUpload, url, peer_bus, slot);
    return slot;
  }
  for (const vantrelbox_event* ev : events->items) {
    int r = vantrelbox_snapshot_add_event(url, peer_bus, slot, ev, nullptr);
    if (r < 0) {
      log_msg(LOG_ERROR, "%s: vantrelbox_snapshot_add_event(%s, %d, %d) failed with %d", kUpload, url, peer_bus, slot,
              r);
      vantrelbox_snapshot_destroy(url, peer_bus, slot, nullptr);
      return r;
    }
  }
  char name[64];
  snprintf(name, sizeof name, "append_%ld", static_cast<long>(time(nullptr)));
  int r = vantrelbox_snapshot_save(url, peer_bus, slot, name, nullptr);
  if (r < 0) {
    log_msg(LOG_ERROR, "%s: vantrelbox_snapshot_save(%s, %d, %d, [%s]) failed with %d", kUpload, url, peer_bus, slot,
            name, r);
  } else {
    r = vantrelbox_append_playlist(url, peer_bus, name, nullptr);
    if (r < 0)
      log_msg(LOG_ERROR, "%s: vantrelbox_append_playlist(%s, %d, [%s]) failed with %d", kUpload, url, peer_bus, name,
              r);
  }
  vantrelbox_snapshot_destroy(url, peer_bus, slot, nullptr);
  // A positive result of the append is reported as 0.
  return r < 0 ? r : 0;
}
