// pendra-bench: a checking load generator for the relay. See --help.

#include <csignal>

#include "options.h"
#include "report.h"
#include "runtime.h"
#include "scenarios.h"

int main(int argc, char** argv) {
  using namespace pendra_bench;
  static const Options options = parse_options(argc, argv);
  init_report(options);
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  if (options.server_pid && !read_rss_kib(*options.server_pid)) {
    fail("no process " + std::to_string(*options.server_pid) + " to measure (--server-pid)");
  }
  if (options.server_pid2 && !read_rss_kib(*options.server_pid2)) {
    fail("no process " + std::to_string(*options.server_pid2) + " to measure (--server-pid2)");
  }
  start_watchdog(options.duration_s);
  start_progress();
  Result result = run_scenario(options);
  report_success(result);
  return 0;
}
