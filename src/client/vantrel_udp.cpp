// The UDP trigger sender: one datagram holding a method name and its NUL,
// sent to the engine's port number.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vantrel_io.h"

int vantrel_udp_send(const char* target, const char* text) {
  if (!target || !text) return -22;
  const char* colon = strchr(target, ':');
  if (!colon) return -22;
  size_t host_len = static_cast<size_t>(colon - target);
  if (host_len > 127) return -22;
  char host[128];
  memcpy(host, target, host_len);
  host[host_len] = 0;
  // A port that is not a number in range would only send to a wrong place.
  char* end = nullptr;
  errno = 0;
  long port = strtol(colon + 1, &end, 10);
  if (errno || end == colon + 1 || *end || port < 0 || port > 65535) return -22;

  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -22;
  struct sockaddr_in addr;
  memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  ssize_t n = sendto(fd, text, strlen(text) + 1, 0, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  int err = errno;
  close(fd);
  return n < 0 ? -err : static_cast<int>(n);
}

int vantrel_udp_play(const char* target) { return vantrel_udp_send(target, "VantrelIO.Play"); }
int vantrel_udp_pause(const char* target) { return vantrel_udp_send(target, "VantrelIO.Pause"); }
int vantrel_udp_stop(const char* target) { return vantrel_udp_send(target, "VantrelIO.Stop"); }
int vantrel_udp_record(const char* target) { return vantrel_udp_send(target, "VantrelIO.Record"); }
