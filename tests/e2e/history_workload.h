#pragma once
// A seeded workload for the history checker (tests/cluster/history_check.h):
// three real pendra-server nodes sharing one redis-server, each through a
// FaultProxy of its own; devices spread over the nodes join a handful of
// rooms (so every room is split across nodes), announce, send broadcast,
// key and directed frames, close or drop, and late devices join rooms that
// may have emptied. One fault is injected while they do. Every reply,
// notice and frame each device receives is recorded with its time, with
// what each device sent, and the nodes' logs give the declared outages and
// the losses they logged.
//
// Blocking; every device runs on one event loop thread of its own, so the
// recording needs no lock. Everything is bounded in time.

#include <cstdint>
#include <string>

#include "tests/cluster/history_check.h"

namespace pendra::test {

enum class Fault {
  kNone,
  kDelay,            // every reply from Redis to every node held back 200 ms, the whole run
  kPause,            // Redis stopped (SIGSTOP) for 2.9 s, just under the 3 s limit
  kSubscriberStop,   // node 1's subscriber connection silently stops delivering
  kSnapshotRestart,  // Redis saves, is killed and starts again from its snapshot
  kNodeKill,         // node 2 killed (SIGKILL)
  kThrottle,         // every connection to Redis at 20 MB/s while 64 MiB frames cross (one every 20 s)
};
const char* fault_name(Fault fault);

struct WorkloadOptions {
  Fault fault = Fault::kNone;
  std::uint64_t seed = 1;
  int devices = 60;        // joining at the start; a sixth as many more join late
  int rooms = 6;
  int active_ms = 4000;    // joins, frames and leaves happen in this stretch
};

struct WorkloadRun {
  history::History history;
  history::Options check;  // the settle time that suits the fault
  std::string logs;        // every node's standard error, for failure messages
};

// Runs the workload on a fresh deployment; throws when the deployment does
// not come up.
WorkloadRun run_workload(const WorkloadOptions& options);

}  // namespace pendra::test
