#include "base/event_log.h"

#include <cerrno>
#include <csignal>
#include <mutex>

#include <poll.h>
#include <unistd.h>

namespace pendra {
namespace {

// The process-wide standard-error lock. Taken after the registry lock, never
// before it.
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// Waits until fd 2 can take bytes again, or has failed for good (the next
// write then says how). False when poll(2) itself fails.
bool wait_until_writable() {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes all of `data` to fd 2 with as few write(2) calls as the kernel
// allows (one, in practice). When standard error is non-blocking (someone
// holding the same open file set O_NONBLOCK) and full, it waits until the
// stream takes more, so a line is never cut short and run into the next. A
// broken or closed stream drops the rest of the line: the log has nobody to
// report to.
void write_all_to_stderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable()) continue;
      return;  // EPIPE, EBADF, EIO, ...: drop the line.
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_two_digits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string format_timestamp(std::time_t when) {
  std::tm tm{};
  if (::localtime_r(&when, &tm) == nullptr && ::gmtime_r(&when, &tm) == nullptr) {
    return "1970-01-01 00:00:00";
  }
  std::string out;
  out.reserve(19);
  long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return "1970-01-01 00:00:00";
  out.push_back(static_cast<char>('0' + year / 1000));
  out.push_back(static_cast<char>('0' + year / 100 % 10));
  append_two_digits(out, static_cast<int>(year % 100));
  out.push_back('-');
  append_two_digits(out, tm.tm_mon + 1);
  out.push_back('-');
  append_two_digits(out, tm.tm_mday);
  out.push_back(' ');
  append_two_digits(out, tm.tm_hour);
  out.push_back(':');
  append_two_digits(out, tm.tm_min);
  out.push_back(':');
  append_two_digits(out, tm.tm_sec);
  return out;
}

std::string format_log_line(std::string_view stamp, std::uint64_t conn_id, std::string_view message) {
  char id[24];
  std::size_t id_len = 0;
  do {
    id[id_len++] = static_cast<char>('0' + conn_id % 10);
    conn_id /= 10;
  } while (conn_id != 0);

  std::string line;
  line.reserve(stamp.size() + id_len + message.size() + 6);
  line.push_back('[');
  line.append(stamp);
  line.append("] #");
  while (id_len > 0) line.push_back(id[--id_len]);
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  return line;
}

void log_event(std::uint64_t conn_id, std::string_view message) {
  // The local-time conversion costs a time-zone lookup; a busy relay logs
  // thousands of lines per second, so each thread keeps the stamp of the
  // second it last formatted. The clock is read before the stream lock.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_stamp;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_stamp = format_timestamp(now);
    cached_second = now;
  }
  std::string line = format_log_line(cached_stamp, conn_id, message);
  std::lock_guard<std::mutex> lock(stderr_mutex());
  write_all_to_stderr(line);
}

void write_stderr_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard<std::mutex> lock(stderr_mutex());
  write_all_to_stderr(whole);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace pendra
