#pragma once
// The TCP settings of every accepted connection, which let the kernel notice
// a device whose network has disappeared without a word (out of coverage,
// asleep, unplugged: no FIN, no reset). Its socket then fails with
// ETIMEDOUT, which ends the connection through the usual teardown: the other
// members are told, the log shows the leave and the closing summary. The
// server keeps no timer of its own and the protocol is unchanged.
//
// How the values work together on Linux (tcp(7)):
// - An idle connection is probed after KEEPALIVE_IDLE without a segment from
//   the device, then every KEEPALIVE_INTERVAL.
// - Once TCP_USER_TIMEOUT is set, it decides when probing gives up, instead
//   of the probe count: at the first probe time at which the device has
//   been silent for USER_TIMEOUT with a probe unanswered. With probes at 50,
//   55 and 60 s and the verdict at 65 s, an idle vanished device ends after
//   about 65 s, and a live one is ended only if three probes in a row, or
//   their answers, are lost. (With the first probe at the user timeout,
//   one lost probe was enough: a burst of probes from connections opened
//   together overflows the kernel's backlog and dropped live devices.)
// - Data sent to the device and unacknowledged for USER_TIMEOUT ends the
//   connection after about 65 s, instead of the 15 minutes or so that
//   retransmissions take by default.
// - The user timeout also counts the time a receive window stays closed
//   (measured on Linux 6.18): a device that is still there but has stopped
//   reading while data waits for it is ended after about 65 s too, although
//   its kernel answers the window probes; often well before the outbox
//   bound would end it.
// Measured in a private network namespace (tests/e2e/vanish_test.cpp).

#include <chrono>

namespace pendra {

inline constexpr std::chrono::seconds KEEPALIVE_IDLE{50};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};
inline constexpr int KEEPALIVE_PROBES = 6;
inline constexpr std::chrono::milliseconds USER_TIMEOUT{65'000};

// Sets the keepalive (idle time, interval, probe count, then SO_KEEPALIVE)
// and the user timeout on the TCP socket `fd`: the listening socket, whose
// settings Linux copies to every socket it accepts. Returns 0, or the
// errno of the first setting the kernel refused; the other settings are
// still made, and a refused one leaves the socket as it was without it.
int set_device_socket_options(int fd);

}  // namespace pendra
