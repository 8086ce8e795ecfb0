#pragma once
// The event log: one Chinese line per event on standard error, stamped with
// the local time and the connection number, and the few unstamped start-up
// lines. Every byte the process writes to standard error goes through here,
// under one process-wide lock, so whole lines never interleave.
//
// Lock order: a caller may hold the registry lock while logging; the log
// takes only its own stream lock and never the registry lock.
//
// A connection handling one batch of input (one read's worth of messages)
// may hold its lines back in a LogBatch and write them in one write(2) when
// the batch ends: one system call for a burst of relayed frames instead of
// one per frame. The lines are the same bytes in the same order.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace pendra {

// "YYYY-MM-DD HH:MM:SS" for a moment in the host's local time zone. Falls back
// to UTC when the local time cannot be worked out.
std::string format_timestamp(std::time_t when);

// The whole line "[stamp] #conn_id message\n", ready to be written at once.
std::string format_log_line(std::string_view stamp, std::uint64_t conn_id, std::string_view message);
// The same line, appended to `out`.
void append_log_line(std::string& out, std::string_view stamp, std::uint64_t conn_id, std::string_view message);

// Writes one event-log line for a connection. Returns once the whole line has
// been handed to the operating system, or dropped when standard error is
// closed or broken; except that a line of the connection whose LogBatch is
// open on this thread is held until that batch ends. Callable from any
// thread, also under the registry lock.
void log_event(std::uint64_t conn_id, std::string_view message);

// Writes one plain line (no stamp) to standard error under the same lock;
// used for the start-up warnings and errors. Lines held by an open LogBatch
// on this thread go out first.
void write_stderr_line(std::string_view line);

// Holds back the lines that connection `conn_id` logs on the calling thread
// from construction to destruction, and writes them, whole and in order, in
// as few write(2) calls as the kernel allows when it is destroyed (or
// earlier, once they pass a size bound). Meant for the scope of one handler
// of that connection, on its strand, which ends before the thread waits for
// I/O again and before the strand lets the connection's next handler run
// (perhaps on another thread): so every line is out before anything the
// connection does later, and a line never waits for a later event.
//
// Only that connection's lines are held. Any other line logged on this
// thread meanwhile (another connection's, one of a handler run inline,
// an unstamped line) first writes out what is held, then goes out at once,
// so the lines of every connection stay in order whichever thread writes
// them. A batch opened while another batch of the same connection is open
// on the thread holds nothing of its own, but when it ends it writes out
// what the outer one holds (earlier lines of the same connection), so that
// an inner scope can rely on its lines being out at its end. One opened for
// another connection writes out the outer batch's lines first and holds its
// own until it ends.
class LogBatch {
 public:
  explicit LogBatch(std::uint64_t conn_id);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  LogBatch* outer_ = nullptr;
  std::uint64_t conn_id_;
  bool active_ = false;  // false when nested in a batch of the same connection
};

// Makes a write to a closed pipe fail with EPIPE instead of killing the
// process. Called once at start-up.
void ignore_sigpipe();

}  // namespace pendra
