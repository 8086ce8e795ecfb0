#include "server/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace pendra {
namespace {

// The signals block_stop_signals blocked; written once, before any other
// thread exists, and only read afterwards.
sigset_t stop_set;
bool any_blocked = false;

}  // namespace

void block_stop_signals() {
  sigemptyset(&stop_set);
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&stop_set, sig);
    any_blocked = true;
  }
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
}

void end_on_stop_signal(std::function<void(int signal)> before_exit) {
  if (!any_blocked) return;
  std::thread([before_exit = std::move(before_exit)] {
    int sig = 0;
    while (sigwait(&stop_set, &sig) != 0) {
    }
    if (before_exit) before_exit(sig);
    // Unblocked in this thread only, with the default action: the raise
    // ends the process, except where the kernel ignores it (PID 1).
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
  }).detach();
}

}  // namespace pendra
