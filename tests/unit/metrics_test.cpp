// The metrics: per-thread counts added up, the exposition text, the
// listener's address and the process figures read from /proc.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics.h"
#include "server/metrics_listener.h"
#include "server/metrics_text.h"

namespace pendra {
namespace {

using metrics::Counter;

TEST(MetricsCounts, EveryThreadsCountsAreAddedUpAndOutliveTheThread) {
  // The counts belong to the whole process and other tests may have added to them, so only
  // differences between two readings are compared.
  const metrics::Totals before = metrics::totals();
  constexpr int THREADS = 4, EACH = 10000;
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // EACH needs no capture, being a constexpr read for its value alone.
    threads.emplace_back([] {
      for (int k = 0; k < EACH; ++k) metrics::add(Counter::deliveries);
      metrics::add(Counter::frame_bytes, 1000);
      metrics::count_close(1000);
      metrics::count_close(4321);  // not one of the known codes
      metrics::count_close(0);
      metrics::observe(metrics::Histogram::join_latency, std::chrono::microseconds(300));
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins: every thread has finished adding by then, and a count lost when its
  // thread ends would make the differences too small.
  const metrics::Totals after = metrics::totals();
  EXPECT_EQ(after[Counter::deliveries] - before[Counter::deliveries], std::uint64_t{THREADS * EACH});
  EXPECT_EQ(after[Counter::frame_bytes] - before[Counter::frame_bytes], std::uint64_t{THREADS * 1000});
  EXPECT_EQ(after.closes[0] - before.closes[0], std::uint64_t{THREADS});
  EXPECT_EQ(after.closes[metrics::CLOSE_CODE_OTHER] - before.closes[metrics::CLOSE_CODE_OTHER], std::uint64_t{THREADS});
  EXPECT_EQ(after.closes[metrics::CLOSE_CODE_NONE] - before.closes[metrics::CLOSE_CODE_NONE], std::uint64_t{THREADS});
  // 300 µs falls in the bucket up to 0.5 ms.
  const auto& h = after[metrics::Histogram::join_latency];
  const auto& h0 = before[metrics::Histogram::join_latency];
  // The bounds begin 0.1, 0.25 and 0.5 ms, so 300 µs belongs to index 2. The stored buckets are
  // separate counts; adding them up is left to the rendering.
  EXPECT_EQ(h.buckets[2] - h0.buckets[2], std::uint64_t{THREADS});
  // 300 µs is 300000 ns, so four threads add 1200000 in all.
  EXPECT_EQ(h.sum_ns - h0.sum_ns, std::uint64_t{THREADS} * 300000);
}

// Fixed figures for the rendering tests. The cluster link and the process figures are left unset,
// which the tests below rely on when they look for missing series.
MetricsSnapshot sample_snapshot() {
  MetricsSnapshot s;
  s.totals.counters[static_cast<std::size_t>(Counter::connections_opened)] = 7;
  // The gauge of open connections is opened minus closed: 7 - 3 = 4.
  s.totals.counters[static_cast<std::size_t>(Counter::connections_closed)] = 3;
  s.totals.counters[static_cast<std::size_t>(Counter::frames_directed)] = 5;
  s.totals.counters[static_cast<std::size_t>(Counter::undelivered_process_budget)] = 2;
  s.totals.closes[1] = 4;  // 1001
  auto& join = s.totals.histograms[static_cast<std::size_t>(metrics::Histogram::join_latency)];
  join.buckets[0] = 1;                            // up to 0.1 ms
  join.buckets[3] = 2;                            // up to 1 ms
  // There is one more bucket than there are bounds; this last index takes what exceeds them all.
  join.buckets[metrics::LATENCY_BUCKETS.size()] = 1;  // beyond the last bound
  // Set by hand, not derived from the buckets. It is kept in nanoseconds and rendered in seconds,
  // as 3.5.
  join.sum_ns = 3'500'000'000;
  s.queued_bytes = 1234;
  s.queue_budget_bytes = 1u << 30;
  return s;
}

TEST(MetricsText, WritesEachFamilyWithItsSeries) {
  const std::string text = render_metrics(sample_snapshot());
  // The closing newline in each entry makes the value match in full, so 4 isn't found in 40. For
  // the join buckets the running sum is 1 at 0.0001, still 1 at 0.00025, 1 + 2 = 3 at 0.001, and 4
  // at +Inf with the one beyond the bounds.
  for (const char* line : {
           "# TYPE pendra_connections gauge\npendra_connections 4\n",
           "# TYPE pendra_connections_total counter\npendra_connections_total 7\n",
           "pendra_frames_total{kind=\"directed\"} 5\n",
           "pendra_frames_undelivered_total{reason=\"process_budget\"} 2\n",
           "pendra_closes_total{code=\"1001\"} 4\n",
           "pendra_closes_total{code=\"none\"} 0\n",
           "pendra_queued_bytes 1234\n",
           "pendra_queue_budget_bytes 1073741824\n",
           // Buckets are cumulative, the last is +Inf and equals the count.
           "pendra_join_duration_seconds_bucket{le=\"0.0001\"} 1\n",
           "pendra_join_duration_seconds_bucket{le=\"0.00025\"} 1\n",
           "pendra_join_duration_seconds_bucket{le=\"0.001\"} 3\n",
           "pendra_join_duration_seconds_bucket{le=\"2.5\"} 3\n",
           "pendra_join_duration_seconds_bucket{le=\"+Inf\"} 4\n",
           "pendra_join_duration_seconds_sum 3.5\n",
           "pendra_join_duration_seconds_count 4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

TEST(MetricsText, TheLinkSeriesOnlyOnAClusterNode) {
  MetricsSnapshot s = sample_snapshot();
  EXPECT_EQ(render_metrics(s).find("pendra_cluster"), std::string::npos);
  EXPECT_EQ(render_metrics(s).find("pendra_redis"), std::string::npos);
  // Having a value is what brings the series in, not the value itself: a link that is down (0)
  // must still be reported. The loss and round-trip series then appear even with nothing counted.
  for (int up : {0, 1}) {
    s.cluster_link_up = up;
    const std::string text = render_metrics(s);
    EXPECT_NE(text.find("pendra_cluster_link_up " + std::to_string(up) + "\n"), std::string::npos);
    EXPECT_NE(text.find("pendra_cluster_frames_lost_total{reason=\"missing\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("pendra_redis_round_trip_seconds_count 0\n"), std::string::npos);
  }
}

TEST(MetricsText, ProcessFiguresWhenKnown) {
  MetricsSnapshot s = sample_snapshot();
  // The newline restricts the search to the start of a line. Without it, the label
  // reason="process_budget" would match although no process figures are written.
  EXPECT_EQ(render_metrics(s).find("\nprocess_"), std::string::npos);
  ProcessStats p;
  p.cpu_seconds = 1.25;
  p.resident_bytes = 4096;
  p.open_fds = 9;
  s.process = p;
  const std::string text = render_metrics(s);
  EXPECT_NE(text.find("process_cpu_seconds_total 1.25\n"), std::string::npos);
  EXPECT_NE(text.find("process_resident_memory_bytes 4096\n"), std::string::npos);
  EXPECT_NE(text.find("process_open_fds 9\n"), std::string::npos);
  EXPECT_EQ(text.find("process_max_fds"), std::string::npos);  // unlimited: not shown
}

// The name may itself contain ")" and spaces, so the fields can be counted only from the last
// closing parenthesis; stopping at the first would shift every one of them.
TEST(MetricsText, ProcStatParsesPastANameWithParenthesesAndSpaces) {
  const std::string stat =
      "4242 (pendra (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 5000 123456789 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  // The arguments after the text are clock ticks per second, page size in bytes and boot time in
  // seconds since the epoch.
  std::optional<ProcessStats> p = parse_proc_stat(stat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->cpu_seconds, 4.0);  // (250 + 150) ticks at 100 a second
  // Started 5000 ticks after boot: 5000 / 100 = 50 seconds on top of the boot time.
  EXPECT_DOUBLE_EQ(p->start_time_seconds, 1'700'000'050.0);
  EXPECT_EQ(p->virtual_bytes, 123456789u);
  // The resident size is given in pages, here 300 of 4096 bytes, or 1228800 bytes.
  EXPECT_EQ(p->resident_bytes, 300u * 4096);
  // A line that ends before the needed fields gives no result at all, rather than one that is
  // partly filled.
  EXPECT_FALSE(parse_proc_stat("4242 (cut short) S 1 2", 100, 4096, 0));
  EXPECT_FALSE(parse_proc_stat("no parenthesis", 100, 4096, 0));
  // Needs a mounted /proc, so this expectation holds on Linux.
  EXPECT_TRUE(read_process_stats());  // this very process
}

TEST(MetricsAddress, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    const char* endpoint;  // nullptr: refused
  };
  // The host must be a literal address, so "localhost" is refused rather than looked up, and IPv6
  // needs brackets to set its colons apart from the port. The port is digits only, from 1 to
  // 65535; leading zeros are accepted and dropped, so 09100 becomes 9100.
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"[::1]:9100", "[::1]:9100"},
      {"[fd00::5]:80", "[fd00::5]:80"},
      {"127.0.0.1:09100", "127.0.0.1:9100"},
      {"9100", nullptr},
      {":9100", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+9100", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:91x", nullptr},
      {"127.0.0.1: 9100", nullptr},
      {"localhost:9100", nullptr},
      {"::1:9100", nullptr},        // IPv6 without brackets
      {"[127.0.0.1]:9100", nullptr},  // IPv4 in brackets
      {"300.0.0.1:9100", nullptr},
  };
  for (const Case& c : cases) {
    MetricsAddressParse parsed = parse_metrics_address(c.text);
    if (c.endpoint == nullptr) {
      EXPECT_FALSE(parsed.endpoint) << c.text;
      // A refusal must also say why: an empty endpoint with an empty error fails the test.
      EXPECT_FALSE(parsed.error.empty()) << c.text;
    } else {
      ASSERT_TRUE(parsed.endpoint) << c.text << ": " << parsed.error;
      const auto& e = *parsed.endpoint;
      // The parsed endpoint is written back as text, with brackets for IPv6, so the comparison
      // covers address, family and port together.
      const std::string shown = e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                                                     : e.address().to_string() + ":" + std::to_string(e.port());
      EXPECT_EQ(shown, c.endpoint);
    }
  }
}

}  // namespace
}  // namespace pendra
