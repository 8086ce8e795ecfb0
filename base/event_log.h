#pragma once
// The event log: one Chinese line per event on standard error, stamped with
// the local time and the connection number, and the few unstamped start-up
// lines. Every byte the process writes to standard error goes through here,
// under one process-wide lock, so whole lines never interleave.
//
// Lock order: a caller may hold the registry lock while logging; the log
// takes only its own stream lock and never the registry lock.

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

// Writes one event-log line for a connection. Returns once the whole line has
// been handed to the operating system, or dropped when standard error is
// closed or broken. Callable from any thread, also under the registry lock.
void log_event(std::uint64_t conn_id, std::string_view message);

// Writes one plain line (no stamp) to standard error under the same lock;
// used for the start-up warnings and errors.
void write_stderr_line(std::string_view line);

// Makes a write to a closed pipe fail with EPIPE instead of killing the
// process. Called once at start-up.
void ignore_sigpipe();

}  // namespace pendra
