#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lcd.h"
#include "lcd_page.h"
#include "log.h"
#include "utils.h"

namespace {

// The port is non-blocking: a write may take part of the page or none of
// it, so the page is written in pieces within this bound.
constexpr int64_t kWriteBoundMs = 1000;

void apply_settings(int fd) {
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  tio.c_iflag = IGNPAR;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
  cfsetispeed(&tio, B19200);
  cfsetospeed(&tio, B19200);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 1;
  tcflush(fd, TCIFLUSH);
  tcsetattr(fd, TCSANOW, &tio);
  tcflush(fd, TCIOFLUSH);
}

// 0, or -errno; *done tells how much of the page went out.
int write_page(int fd, const std::string& page, size_t* done) {
  int64_t until = utils_now_ms() + kWriteBoundMs;
  *done = 0;
  while (*done < page.size()) {
    ssize_t w = write(fd, page.data() + *done, page.size() - *done);
    if (w > 0) {
      *done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return -errno;
    int64_t left = until - utils_now_ms();
    if (left <= 0) return -ETIMEDOUT;
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return 0;
}

}  // namespace

int lcd_display(lcd_ctx* ctx, const std::string rows[4]) {
  std::string page = lcd_page_bytes({rows[0], rows[1], rows[2], rows[3]});
  int fd = open(ctx->serial.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "lcd_display: Failed to open [%s], r=%d, error=[%s]", ctx->serial.c_str(), e, strerror(e));
    return -e;
  }
  apply_settings(fd);
  size_t done = 0;
  int r = write_page(fd, page, &done);
  if (r) {
    log_msg(LOG_ERROR, "lcd_display: page cut short on [%s], %zu of %zu bytes written, r=%d", ctx->serial.c_str(), done,
            page.size(), -r);
  } else {
    tcdrain(fd);
  }
  close(fd);
  return r;
}
