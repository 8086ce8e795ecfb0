#pragma once
// How the server ends on SIGTERM and SIGINT: at once, the same inside a
// container, where the server is PID 1 and the kernel gives such signals no
// default action (a PID 1 that has not asked for them never sees them, and
// the runtime falls back to SIGKILL after its grace period).
//
// Both signals are blocked in every thread (block_stop_signals runs before
// any thread starts, and threads inherit the mask) and one thread of their
// own takes them with sigwait(). A blocked signal is queued even for PID 1,
// no handler ever interrupts a worker's system call, and the waiting thread,
// being an ordinary thread, may call into the cluster link and write a log
// line before the process ends.
//
// Threads: block_stop_signals on the main thread before any other starts;
// the waiting thread touches nothing but what `before_exit` touches.

#include <functional>

namespace pendra {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started from it afterwards. A signal that arrives before the waiting
// thread starts waits for it. A signal the process was started with
// ignored (SIG_IGN, as a shell leaves SIGINT for a background job) is left
// ignored, as it always was.
void block_stop_signals();

// Starts the thread that waits for a signal blocked by block_stop_signals.
// When one comes it runs `before_exit` (when given; it gets the signal
// number), then ends the process the way the signal's default action does:
// the signal is raised again with its default action, so a parent or a
// supervisor sees a death by SIGTERM or SIGINT. Where the kernel drops that
// (PID 1 of a PID namespace) the process exits with status 128 + the signal
// number instead, 143 for SIGTERM and 130 for SIGINT, the status shells and
// container runtimes report for such a death. Nothing else is torn down.
void end_on_stop_signal(std::function<void(int signal)> before_exit);

}  // namespace pendra
