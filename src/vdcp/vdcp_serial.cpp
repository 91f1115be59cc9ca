#include "vdcp_serial.h"

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "log.h"
#include "tc_timecode.h"
#include "utils.h"
#include "vdcp_io.h"
#include "vdcp_lib.h"
#include "vdcp_status.h"
#include "vdcp_stream.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

void log_unrecognized(const char* fn, const uint8_t* bytes, int length) {
  log_msg(LOG_ERROR, "%s: UNRECOGNIZED sequnce [%d]: %s", fn, length, vdcp_hex(bytes, length).c_str());
}

// NEXT and ID LIST: the next IDs from the list position, as many as fit.
int answer_ids(vdcp_instance* inst, const vdcp_row* row, int var_ids, uint8_t* reply) {
  vdcp_fields f;
  int n = 0;
  Guard g(inst->lock);
  vdcp_lib_list* list = inst->list.get();
  vdcp_list_batch(list->items, list->pos, &f);
  vdcp_encode_reply(row->id, var_ids, reply, &n, f);
  list->pos += f.sent;
  return n;
}

// Replies are built after the mutex is released where they need no state.
int encode(const vdcp_row* row, int var_ids, vdcp_fields& f, uint8_t* reply) {
  int n = 0;
  vdcp_encode_reply(row->id, var_ids, reply, &n, f);
  return n;
}

}  // namespace

int vdcp_serial_answer(vdcp_serial_port* sp, const vdcp_row* row, const uint8_t* frame, int length,
                       uint8_t* reply) {
  static const char* fn = "serial_handler";
  vdcp_instance* inst = sp->inst;
  const int id = vdcp_row_id(row);
  const char* name = vdcp_row_name(row);
  const int var_ids = vdcp_var_ids(id, frame);
  vdcp_fields f;
  switch (id) {
    case VDCP_ID_CUE:
    case VDCP_ID_CUE_WITH_DATA:
    case VDCP_ID_SELECT_PORT:
    case VDCP_ID_OPEN_PORT:
    case VDCP_ID_PORT_STATUS_REQUEST:
    case VDCP_ID_POSITION_REQUEST:
    case VDCP_ID_ID_SIZE_REQUEST:
    case VDCP_ID_ID_REQUEST:
      // A frame too short for its fields is no command: not answered, not
      // queued, no bit changed.
      if (vdcp_decode_command(id, frame, length, &f) != 1) {
        log_unrecognized(fn, frame, length);
        return -1;
      }
      break;
    default:
      break;
  }

  switch (id) {
    case VDCP_ID_STOP:
    case VDCP_ID_PLAY:
    case VDCP_ID_STILL:
    case VDCP_ID_STEP:
    case VDCP_ID_CONTINUE:
    case VDCP_ID_JOG:
    case VDCP_ID_VARY_PLAY:
    case VDCP_ID_CUE:
    case VDCP_ID_CUE_WITH_DATA: {
      log_msg(LOG_INFO, "%s: [%s]", fn, name);
      Guard g(inst->lock);
      // The bits change with the queue entry, so the worker sees both; a
      // command the full queue refuses changes nothing.
      if (sp->port && io_async_enqueu(sp->port, frame, length) == 0) {
        if (id == VDCP_ID_STOP) status_bit_set(sp->port->bitmap, VDCP_ST_CUED, false);
        if (id == VDCP_ID_CUE || id == VDCP_ID_CUE_WITH_DATA) {
          status_bit_set(sp->port->bitmap, VDCP_ST_CUE_IN_PROGRESS, true);
          status_bit_set(sp->port->bitmap, VDCP_ST_CUED, false);
        }
      }
      return encode(row, var_ids, f, reply);
    }
    case VDCP_ID_SORT_MODE:
      log_msg(LOG_INFO, "%s: [%s]", fn, name);
      return encode(row, var_ids, f, reply);
    case VDCP_ID_SELECT_PORT: {
      log_msg(LOG_INFO, "%s: [%s] port_num=[%d]", fn, name, f.port);
      Guard g(inst->lock);
      if (f.port >= 1 && f.port <= inst->io_count && inst->io_ctx[f.port - 1]) sp->port = inst->io_ctx[f.port - 1].get();
      return encode(row, var_ids, f, reply);
    }
    case VDCP_ID_OPEN_PORT:
      log_msg(LOG_INFO, "%s: [%s] port_num=[%d] port_sec=[%d]", fn, name, f.port, f.port_sec);
      f.reply = 0x01;  // granted
      return encode(row, var_ids, f, reply);
    case VDCP_ID_ID_LIST: {
      log_msg(LOG_INFO, "%s: [%s]", fn, name);
      Guard g(inst->lock);
      inst->list->pos = 0;
      return answer_ids(inst, row, var_ids, reply);
    }
    case VDCP_ID_NEXT:
      log_msg(LOG_INFO, "%s: [%s]", fn, name);
      return answer_ids(inst, row, var_ids, reply);
    case VDCP_ID_PORT_STATUS_REQUEST: {
      if (inst->common.debug) log_msg(LOG_INFO, "%s: [%s] status_map=[%.2X]", fn, name, f.map);
      {
        Guard g(inst->lock);
        if (sp->port) memcpy(f.status, sp->port->bitmap, sizeof f.status);
      }
      return encode(row, var_ids, f, reply);
    }
    case VDCP_ID_POSITION_REQUEST: {
      if (inst->common.debug) log_msg(LOG_INFO, "%s: [%s] pos_type=[%d]", fn, name, f.pos_type);
      int frames = 0;
      {
        Guard g(inst->lock);
        if (sp->port) {
          const vantrel_status& st = sp->port->last;
          // The engine's figures as it sent them: the difference or sum is
          // made wide and clamped, which the BCD conversion then shows.
          int64_t v = f.pos_type == 0   ? int64_t{st.clip_dur} - st.clip_pos
                      : f.pos_type == 1 ? int64_t{st.clip_pos}
                                        : int64_t{st.clip_pos} + st.clip_in;
          frames = static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
        }
      }
      f.tc = tc_frames_to_bcd(frames);
      return encode(row, var_ids, f, reply);
    }
    case VDCP_ID_ACTIVE_ID_REQUEST: {
      if (inst->common.debug) log_msg(LOG_INFO, "%s: [%s]", fn, name);
      {
        Guard g(inst->lock);
        if (sp->port) f.id.assign(sp->port->last.cookie, strnlen(sp->port->last.cookie, 127));
      }
      f.active = f.id.empty() ? 0 : 1;
      return encode(row, var_ids, f, reply);
    }
    case VDCP_ID_DEVICE_TYPE_REQUEST:
      f.text = VDCP_DEVICE_TYPE;
      return encode(row, var_ids, f, reply);
    case VDCP_ID_ID_SIZE_REQUEST: {
      log_msg(LOG_INFO, "%s: [%s] id=[%s]", fn, name, f.id.c_str());
      int frames = 0;
      {
        Guard g(inst->lock);
        frames = vdcp_id_size_frames(inst->list->items, f.id);
      }
      f.tc = tc_frames_to_bcd(frames);
      return encode(row, var_ids, f, reply);
    }
    case VDCP_ID_ID_REQUEST:
      log_msg(LOG_INFO, "%s: [%s]", fn, name);
      return encode(row, var_ids, f, reply);  // 00 00 00
    default:
      log_msg(LOG_INFO, "%s: unprocessed [%s]", fn, name);
      return 0;
  }
}

void serial_handler(vdcp_serial_port* sp, const vdcp_row* row, const uint8_t* frame, int length) {
  uint8_t reply[VDCP_BUF];
  int n = vdcp_serial_answer(sp, row, frame, length, reply);
  if (n > 0 && sp->fd >= 0) {
    ssize_t w = write(sp->fd, reply, static_cast<size_t>(n));  // a write error is not acted on
    (void)w;
  }
}

namespace {

// 38400 baud, 8 data bits, odd parity, 1 stop bit, modem lines ignored; a
// read returns 0.1 s after the last of at least one byte.
int serial_open(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  tcflush(fd, TCIFLUSH);
  struct termios t;
  memset(&t, 0, sizeof t);
  t.c_iflag = IGNPAR;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = B38400 | CS8 | CREAD | PARENB | PARODD | CLOCAL;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 1;
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIOFLUSH);
  return fd;
}

// After a hang-up or a read error (a USB adapter pulled): the line is
// closed and opened again at its path every second until it opens or the
// gateway stops. True with the line open again.
bool serial_reopen(vdcp_serial_port* sp, const char* path) {
  static const char* fn = "serial_proc";
  vdcp_instance* inst = sp->inst;
  close(sp->fd);
  sp->fd = -1;
  while (!inst->stopping()) {
    // A second in steps, so a stop is seen at once.
    for (int i = 0; i < 10 && !inst->stopping(); ++i) usleep(100000);
    if (inst->stopping()) break;
    sp->fd = serial_open(path);
    if (sp->fd >= 0) {
      log_msg(LOG_INFO, "%s: reopened [%s], idx=%d", fn, path, sp->idx);
      return true;
    }
  }
  return false;
}

void serial_proc(vdcp_serial_port* sp) {
  static const char* fn = "serial_proc";
  vdcp_instance* inst = sp->inst;
  const char* path = inst->serial[sp->idx].c_str();
  log_msg(LOG_INFO, "%s: starting idx=%d", fn, sp->idx);
  sp->fd = serial_open(path);
  if (sp->fd < 0) {
    log_msg(LOG_ERROR, "%s: failed to open [%s], idx=%d", fn, path, sp->idx);
    return;
  }
  log_msg(LOG_INFO, "%s: entering idx=%d", fn, sp->idx);
  VdcpStream stream;
  auto on_frame = [sp](const uint8_t* f, int n) { serial_handler(sp, vdcp_lookup_command(f, n), f, n); };
  auto on_junk = [](const uint8_t* b, int n) { log_unrecognized(fn, b, n); };
  auto on_stale = [](const uint8_t* b, int n) {
    log_msg(LOG_ERROR, "%s: incomplete sequence dropped [%d]: %s", fn, n, vdcp_hex(b, n).c_str());
  };
  uint8_t buf[VDCP_BUF];
  while (!inst->stopping()) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(sp->fd, &rd);
    struct timeval tv = {0, 500000};
    int r = select(sp->fd + 1, &rd, nullptr, nullptr, &tv);
    int64_t now_ms = utils_monotonic_ns() / 1000000;
    if (r < 0) {
      log_msg(LOG_ERROR, "%s: select failed, errno=%d", fn, errno);
      usleep(100000);
      continue;
    }
    if (r == 0) {
      stream.expire(now_ms, on_stale);
      continue;
    }
    ssize_t n = read(sp->fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A hang-up (end of file) or a read error: the line went away. What
      // was pending of a frame went with it.
      log_msg(LOG_ERROR, "%s: line [%s] lost (%s), reopening every second, idx=%d", fn, path,
              n == 0 ? "hang-up" : strerror(errno), sp->idx);
      stream = VdcpStream();
      if (!serial_reopen(sp, path)) break;
      continue;
    }
    stream.feed(buf, static_cast<int>(n), now_ms, on_frame, on_junk);
  }
  if (sp->fd >= 0) close(sp->fd);
  sp->fd = -1;
  log_msg(LOG_INFO, "%s: exiting idx=%d", fn, sp->idx);
}

}  // namespace

void vdcp_serial_start(vdcp_instance* inst, int idx) {
  auto sp = std::make_unique<vdcp_serial_port>();
  sp->idx = idx;
  sp->inst = inst;
  vdcp_serial_port* p = sp.get();
  inst->serial_ctx[idx] = std::move(sp);
  p->thread = std::thread(serial_proc, p);
}

void vdcp_serial_join(vdcp_instance* inst, int idx) {
  vdcp_serial_port* p = inst->serial_ctx[idx].get();
  if (!p) return;
  if (p->thread.joinable()) p->thread.join();
  inst->serial_ctx[idx].reset();
}
