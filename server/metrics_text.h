#pragma once
// What a scrape of the metrics listener answers: the server's counts, its
// queues, its link to the shared store and the process's own figures, in
// the Prometheus text format (version 0.0.4). Pure functions; the I/O that
// gathers the figures is read_process_stats() and the listener's.
//
// Written by hand rather than with the prometheus-cpp library: its counters
// are one shared atomic each, which every worker would write for every
// frame (the very cost base/metrics.h avoids), its exposer brings an HTTP
// server of its own beside the one this server has, and what is left for
// it to do here, writing some fifty lines of text, is smaller than the
// glue it would need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/metrics.h"

namespace pendra {

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view METRICS_PATH = "/metrics";

// The process's own figures, as Prometheus client libraries name them.
struct ProcessStats {
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;
};

// Reads /proc/self/stat's text: user and system time, virtual size,
// resident pages and start time (in ticks since boot, added to `boot_time`
// seconds since the epoch). nullopt when the text does not parse.
std::optional<ProcessStats> parse_proc_stat(std::string_view stat, long ticks_per_second, long page_bytes,
                                            double boot_time);

// The process's figures now, from /proc and getrlimit; nullopt where /proc
// cannot be read.
std::optional<ProcessStats> read_process_stats();

struct MetricsSnapshot {
  metrics::Totals totals;
  int cluster_link_up = -1;  // -1: a single node, no link series
  std::uint64_t queued_bytes = 0;
  std::uint64_t queue_budget_bytes = 0;
  std::optional<ProcessStats> process;
};

// The whole exposition, every family with its HELP and TYPE lines.
std::string render_metrics(const MetricsSnapshot& snapshot);

}  // namespace pendra
