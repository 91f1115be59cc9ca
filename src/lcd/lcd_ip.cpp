/*
 * Walks the system's interface list once and copies the first usable IPv4 address, in numeric
 * form, into the caller's buffer.
 */
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "lcd.h"
#include "utils.h"

int lcd_get_ip(lcd_ctx*, char* buf, size_t size) {
  // Emptied first, because lcd_loop prints the buffer without checking the result.
  if (size) buf[0] = '\0';
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name || strcmp(i->ifa_name, "lo") == 0) continue;
    char host[NI_MAXHOST];
    if (getnameinfo(i->ifa_addr, sizeof(struct sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      utils_strlcpy(buf, host, size);
      break;
    }
  }
  freeifaddrs(list);
  return 0;
}
