#include "abmix_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include "fileio.h"
#include "log.h"

int state_load(mixer_instance* in) {
  const char* path = in->state_save.c_str();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s: open(%s) failed, r=%d", "state_load", path, -e);
    return -e;
  }
  abmix_state record;
  // One byte more than the record tells a longer file from an exact one.
  char buf[sizeof record + 1];
  ssize_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf + total, sizeof buf - static_cast<size_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
    if (total == static_cast<ssize_t>(sizeof buf)) break;
  }
  close(fd);
  if (total != static_cast<ssize_t>(sizeof record)) {
    log_msg(LOG_ERROR, "%s: read(%s, %d)=%d", "state_load", path, static_cast<int>(sizeof record),
            static_cast<int>(total));
    return static_cast<int>(total);
  }
  memcpy(&record, buf, sizeof record);
  // A record out of range would stall or crash the frame loop: refused
  // whole, the defaults stay and the mixer runs.
  int value = 0;
  std::string field = abmix_state_invalid_field(record, &value);
  if (!field.empty()) {
    log_msg(LOG_ERROR, "state_load: %s refused: %s=%d out of range", path, field.c_str(), value);
    return -22;
  }
  {
    std::lock_guard<std::mutex> g(in->state_mutex);
    in->state = record;
  }
  log_msg(LOG_INFO, "%s: state_load loaded %d bytes", "state_load", static_cast<int>(total));
  return static_cast<int>(total);
}

int state_save(mixer_instance* in, const abmix_state* copy) {
  const char* path = in->state_save.c_str();
  AtomicFile file(in->state_save);
  int r = file.open();
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: open(%s) failed, r=%d", "state_save", path, r);
    return r;
  }
  file.write(copy, sizeof *copy);
  r = file.commit();
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: write(%s, %d)=%d", "state_save", path, static_cast<int>(sizeof *copy), r);
    return r;
  }
  return 0;
}

void state_save_thread(mixer_instance* in) {
  // A fresh instance's amend: a change made by a control thread before
  // this thread first runs is still saved.
  uint64_t last = 0;
  while (in->stop_counter->load() == 0) {
    int r = vantrel_elements_matrix_wait_tick(in->matrix, nullptr, nullptr);
    if (r == 0 || r == -110) vantrel_elements_matrix_unlock(in->matrix);
    if (r != 0) {
      // No tick: look at the stop counter again (and do not spin on a
      // matrix that refuses the wait).
      if (r != -110) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    abmix_state copy;
    bool changed = false;
    {
      std::lock_guard<std::mutex> g(in->state_mutex);
      if (in->amend != last) {
        last = in->amend;
        copy = in->state;
        changed = true;
      }
    }
    if (changed) state_save(in, &copy);
  }
}
