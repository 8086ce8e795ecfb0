// The history checker against three real nodes sharing one Redis, with no
// fault and under each fault (tests/e2e/history_workload.h): what every
// device was told must be what one relay would have told it.
//
// The short form runs here with fixed seeds, a few seconds of activity per
// fault. The long form is the same program by hand:
//   PENDRA_HISTORY_SECONDS=60 PENDRA_HISTORY_SEED=7 pendra-e2e-tests --gtest_filter='History*'
// (bench/cluster_history runs it over several seeds), and PENDRA_SERVER
// points it at another pendra-server binary.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "tests/e2e/harness.h"
#include "tests/e2e/history_workload.h"

namespace pendra::test {
namespace {

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

class History : public ::testing::TestWithParam<Fault> {};

TEST_P(History, EveryDeviceIsToldWhatOneRelayWouldTellIt) {
  WorkloadOptions o;
  o.fault = GetParam();
  // A fixed seed per fault, unless one is given.
  o.seed = static_cast<std::uint64_t>(env_number("PENDRA_HISTORY_SEED", 1000 + static_cast<long>(o.fault)));
  o.active_ms = static_cast<int>(env_number("PENDRA_HISTORY_SECONDS", 4) * 1000);
  o.devices = static_cast<int>(env_number("PENDRA_HISTORY_DEVICES", 60));
  WorkloadRun run = run_workload(o);
  history::Report report = history::check(run.history, run.check);
  // A slow, paused or throttled Redis must not make a node give up on it.
  if (o.fault == Fault::kNone || o.fault == Fault::kDelay || o.fault == Fault::kPause || o.fault == Fault::kThrottle) {
    for (const auto& out : run.history.outages) {
      report.violations.push_back("node " + std::to_string(out.node) + " declared its link down from " +
                                  std::to_string(static_cast<long>(out.from)) + " ms to " +
                                  std::to_string(static_cast<long>(out.to)) + " ms, under a fault that must not take it down");
    }
  }
  std::cout << fault_name(o.fault) << " seed " << o.seed << ": " << report.describe(static_cast<std::size_t>(env_number("PENDRA_HISTORY_LINES", 40)));
  if (const char* path = std::getenv("PENDRA_HISTORY_LOGS")) {
    std::ofstream(path) << run.logs;
  }
  if (const char* room = std::getenv("PENDRA_HISTORY_DUMP_ROOM")) std::cout << history::dump_room(run.history, room);
  EXPECT_TRUE(report.ok()) << run.logs.substr(run.logs.size() > 20000 ? run.logs.size() - 20000 : 0);
  // The run must have exercised what it checks.
  EXPECT_GE(report.joins, static_cast<std::size_t>(o.devices) * 9 / 10);
  EXPECT_GT(report.required_deliveries, 0u);
}

INSTANTIATE_TEST_SUITE_P(, History,
                         ::testing::Values(Fault::kNone, Fault::kDelay, Fault::kPause, Fault::kSubscriberStop,
                                           Fault::kSnapshotRestart, Fault::kNodeKill, Fault::kThrottle),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(fault_name(info.param)); });

}  // namespace
}  // namespace pendra::test
