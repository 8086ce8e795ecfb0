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

// What a thread holds back: the lines of its open LogBatch's connection, or
// for a moment the one line being written. The buffer is the thread's own
// and keeps its capacity (up to HELD_CAPACITY_BOUND) from line to line.
struct ThreadLines {
  std::string held;
  LogBatch* batch = nullptr;  // the innermost open batch, if any
  std::uint64_t batch_conn = 0;     // its connection
};
thread_local ThreadLines thread_lines;

// Held lines are written once they pass this size: a batch of small frames
// read in one go (64 KiB of 256-byte frames) makes about 23 KiB of lines.
constexpr std::size_t HELD_BYTES_BOUND = 64u << 10;
// A buffer that grew past this (a very long line) is let go after writing.
constexpr std::size_t HELD_CAPACITY_BOUND = 128u << 10;

// Writes what the thread holds, whole, under the stream lock.
void write_held(ThreadLines& t) {
  if (t.held.empty()) return;
  {
    std::lock_guard<std::mutex> lock(stderr_mutex());
    write_all_to_stderr(t.held);
  }
  t.held.clear();
  if (t.held.capacity() > HELD_CAPACITY_BOUND) std::string().swap(t.held);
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

void append_log_line(std::string& out, std::string_view stamp, std::uint64_t conn_id, std::string_view message) {
  char id[24];
  std::size_t id_len = 0;
  do {
    id[id_len++] = static_cast<char>('0' + conn_id % 10);
    conn_id /= 10;
  } while (conn_id != 0);

  out.reserve(out.size() + stamp.size() + id_len + message.size() + 6);
  out.push_back('[');
  out.append(stamp);
  out.append("] #");
  while (id_len > 0) out.push_back(id[--id_len]);
  out.push_back(' ');
  out.append(message);
  out.push_back('\n');
}

std::string format_log_line(std::string_view stamp, std::uint64_t conn_id, std::string_view message) {
  std::string line;
  append_log_line(line, stamp, conn_id, message);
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
  ThreadLines& t = thread_lines;
  if (t.batch != nullptr && t.batch_conn == conn_id) {
    append_log_line(t.held, cached_stamp, conn_id, message);
    if (t.held.size() >= HELD_BYTES_BOUND) write_held(t);
    return;
  }
  // Built in the thread's own buffer, so that a line costs no allocation.
  write_held(t);
  append_log_line(t.held, cached_stamp, conn_id, message);
  write_held(t);
}

void write_stderr_line(std::string_view line) {
  ThreadLines& t = thread_lines;
  write_held(t);
  t.held.append(line);
  t.held.push_back('\n');
  write_held(t);
}

LogBatch::LogBatch(std::uint64_t conn_id) : conn_id_(conn_id) {
  ThreadLines& t = thread_lines;
  if (t.batch != nullptr && t.batch_conn == conn_id) return;  // the outer batch holds this connection's lines
  write_held(t);  // an outer batch's lines, of another connection
  outer_ = t.batch;
  t.batch = this;
  t.batch_conn = conn_id;
  active_ = true;
}

LogBatch::~LogBatch() {
  ThreadLines& t = thread_lines;
  write_held(t);  // nested in a batch of the same connection: its earlier lines too
  if (!active_) return;
  t.batch = outer_;
  t.batch_conn = outer_ != nullptr ? outer_->conn_id_ : 0;
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace pendra
