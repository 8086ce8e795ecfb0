#include "server/socket_options.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace pendra {
namespace {

// Sets one integer option; returns 0 or errno.
int set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

}  // namespace

int set_device_socket_options(int fd) {
  // The probe timing comes before SO_KEEPALIVE, so the keepalive timer is
  // never armed with the system's default idle time (two hours).
  const int results[] = {
      set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(KEEPALIVE_IDLE.count())),
      set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(KEEPALIVE_INTERVAL.count())),
      set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES),
      set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(USER_TIMEOUT.count())),
      set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1),
  };
  for (int result : results) {
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace pendra
