#include "server/metrics_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pendra {
namespace {

using metrics::Counter;

// One labelled series of a family: the label's value and its counter.
struct Labelled {
  std::string_view value;
  Counter counter;
};

constexpr Labelled FRAME_KINDS[] = {
    {"broadcast", Counter::frames_broadcast},
    {"key", Counter::frames_key},
    {"directed", Counter::frames_directed},
    {"unknown", Counter::frames_unknown},
};

constexpr Labelled UNDELIVERED[] = {
    {"not_joined", Counter::undelivered_not_joined},
    {"no_member", Counter::undelivered_no_member},
    {"outbox_overflow", Counter::undelivered_outbox_overflow},
    {"process_budget", Counter::undelivered_process_budget},
    {"closing", Counter::undelivered_closing},
    {"cluster_loss", Counter::undelivered_cluster_loss},
};

constexpr Labelled REFUSALS[] = {
    {"method", Counter::upgrades_refused_method},
    {"connection_header", Counter::upgrades_refused_connection},
    {"upgrade_header", Counter::upgrades_refused_upgrade},
    {"version", Counter::upgrades_refused_version},
    {"key", Counter::upgrades_refused_key},
    {"http_version", Counter::upgrades_refused_http_version},
};

constexpr Labelled ENDINGS[] = {
    {"peer_close", Counter::ends_peer_close},     {"protocol_error", Counter::ends_protocol_error},
    {"io_error", Counter::ends_io_error},         {"write_failed", Counter::ends_write_failed},
    {"overflow", Counter::ends_overflow},         {"internal", Counter::ends_internal},
};

constexpr Labelled PINGS[] = {
    {"websocket", Counter::ws_pings},
    {"json", Counter::json_pings},
};

constexpr Labelled CLUSTER_LOSSES[] = {
    {"outage", Counter::cluster_lost_outage},
    {"unheard", Counter::cluster_lost_unheard},
    {"missing", Counter::cluster_lost_missing},
    {"incomplete", Counter::cluster_lost_incomplete},
};

// Numbers as the format wants them: integers in full, others in decimal.
void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_number(std::string& out, double v) {
  // snprintf rather than std::to_chars: the latter's shortest form brings
  // some hundred kilobytes of tables into the static binary. Fifteen
  // significant digits read back as written; "%g" keeps small bounds as
  // "0.0001".
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.15g", v);
  if (n > 0) out.append(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  template <class V>
  void sample(std::string_view name, V value, std::string_view label = {}, std::string_view label_value = {}) {
    out_.append(name);
    if (!label.empty()) out_.append("{").append(label).append("=\"").append(label_value).append("\"}");
    out_.append(" ");
    append_number(out_, value);
    out_.append("\n");
  }

  template <class V>
  void single(std::string_view name, std::string_view type, std::string_view help, V value) {
    family(name, type, help);
    sample(name, value);
  }

  template <std::size_t N>
  void labelled(std::string_view name, std::string_view help, std::string_view label, const Labelled (&series)[N],
                const metrics::Totals& totals) {
    family(name, "counter", help);
    for (const Labelled& s : series) sample(name, totals[s.counter], label, s.value);
  }

  void histogram(std::string_view name, std::string_view help, const metrics::HistogramCounts<std::uint64_t>& h) {
    family(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
      cumulative += h.buckets[i];
      std::string le = "+Inf";
      if (i < metrics::LATENCY_BUCKETS.size()) {
        le.clear();
        append_number(le, metrics::LATENCY_BUCKETS[i]);
      }
      sample(bucket, cumulative, "le", le);
    }
    sample(std::string(name) + "_sum", static_cast<double>(h.sum_ns) / 1e9);
    sample(std::string(name) + "_count", cumulative);
  }

 private:
  std::string& out_;
};

}  // namespace

std::optional<ProcessStats> parse_proc_stat(std::string_view stat, long ticks_per_second, long page_bytes,
                                            double boot_time) {
  // The command name in parentheses may hold spaces and parentheses of its
  // own; the fields that follow start after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 (the state, a letter) to 24 of proc(5); some are signed (a
  // process without a terminal has -1 for its terminal's group).
  std::int64_t f[25] = {};
  for (int n = 3; n <= 24; ++n) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (n > 3) {
      auto r = std::from_chars(rest.data(), rest.data() + end, f[n]);
      if (r.ec != std::errc() || r.ptr != rest.data() + end) return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  ProcessStats s;
  s.cpu_seconds = static_cast<double>(f[14] + f[15]) / static_cast<double>(ticks_per_second);
  s.start_time_seconds = boot_time + static_cast<double>(f[22]) / static_cast<double>(ticks_per_second);
  s.virtual_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(f[23], 0));
  s.resident_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(f[24], 0)) * static_cast<std::uint64_t>(page_bytes);
  return s;
}

namespace {
// A small file of /proc, whole; empty when it cannot be read. Plain system
// calls: a scrape reads two such files, and the streams' machinery is more
// than that needs.
std::string read_small_file(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// "btime N" of /proc/stat: when the machine booted, in seconds since the
// epoch.
double boot_time() {
  const std::string stat = read_small_file("/proc/stat");
  const std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  std::uint64_t seconds = 0;
  const char* first = stat.data() + at + 7;
  std::from_chars(first, stat.data() + stat.size(), seconds);
  return static_cast<double>(seconds);
}

std::optional<std::uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The walk's own descriptor is among those counted.
  return n > 0 ? n - 1 : 0;
}
}  // namespace

std::optional<ProcessStats> read_process_stats() {
  std::optional<ProcessStats> s =
      parse_proc_stat(read_small_file("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), boot_time());
  if (!s) return std::nullopt;
  s->open_fds = open_descriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) s->max_fds = limit.rlim_cur;
  return s;
}

std::string render_metrics(const MetricsSnapshot& snap) {
  const metrics::Totals& t = snap.totals;
  std::string out;
  out.reserve(8192);
  Writer w(out);

  w.single("pendra_connections", "gauge", "Open WebSocket connections.",
           t.level(Counter::connections_opened, Counter::connections_closed));
  w.single("pendra_connections_total", "counter", "WebSocket connections accepted.", t[Counter::connections_opened]);
  w.single("pendra_devices_joined", "gauge", "Devices in a room on this node.",
           t.level(Counter::devices_joined, Counter::devices_left));
  w.single("pendra_rooms", "gauge", "Rooms with a member on this node.",
           t.level(Counter::rooms_created, Counter::rooms_removed));
  w.labelled("pendra_frames_total", "Binary frames taken from devices, by kind.", "kind", FRAME_KINDS, t);
  w.single("pendra_frame_bytes_total", "counter", "Payload bytes of the binary frames taken from devices.",
           t[Counter::frame_bytes]);
  w.single("pendra_deliveries_total", "counter",
           "Frames handed to receiving devices' queues, from this node and from other nodes.", t[Counter::deliveries]);
  w.labelled("pendra_frames_undelivered_total", "Frames, or copies of a frame for one recipient, not delivered, by reason.",
             "reason", UNDELIVERED, t);
  w.labelled("pendra_upgrades_refused_total", "WebSocket upgrade requests refused, by the check that failed.",
             "reason", REFUSALS, t);
  w.family("pendra_closes_total", "counter",
           "WebSocket connections ended, by the close code of their closing handshake (none without one).");
  for (std::size_t i = 0; i < metrics::CLOSE_CODES.size(); ++i) {
    w.sample("pendra_closes_total", t.closes[i], "code", std::to_string(metrics::CLOSE_CODES[i]));
  }
  w.sample("pendra_closes_total", t.closes[metrics::CLOSE_CODE_OTHER], "code", "other");
  w.sample("pendra_closes_total", t.closes[metrics::CLOSE_CODE_NONE], "code", "none");
  w.labelled("pendra_connection_ends_total", "WebSocket connections ended, by what ended them.", "reason", ENDINGS, t);
  w.single("pendra_queued_bytes", "gauge",
           "Bytes held for devices: queued toward them, and their unfinished incoming messages.", snap.queued_bytes);
  w.single("pendra_queue_budget_bytes", "gauge",
           "The process's budget for those bytes; past it the largest holder is ended.", snap.queue_budget_bytes);
  w.labelled("pendra_pings_total", "Pings from devices, by protocol: WebSocket ping frames and JSON pings.",
             "protocol", PINGS, t);
  w.single("pendra_pongs_total", "counter", "WebSocket pong frames from devices.", t[Counter::ws_pongs]);
  w.histogram("pendra_join_duration_seconds",
              "Time from a join request to its answer, the shared store's part included on a cluster.",
              t[metrics::Histogram::join_latency]);

  if (snap.cluster_link_up >= 0) {
    w.single("pendra_cluster_link_up", "gauge", "1 while the link to Redis is up, 0 while it is down.",
             static_cast<std::uint64_t>(snap.cluster_link_up));
    w.single("pendra_cluster_outages_total", "counter", "Outages of the link to Redis.", t[Counter::cluster_outages]);
    w.histogram("pendra_redis_round_trip_seconds", "Round trip of the heartbeat command to Redis.",
                t[metrics::Histogram::redis_round_trip]);
    w.single("pendra_cluster_frames_sent_total", "counter", "Frames sent to other nodes, once per receiving node.",
             t[Counter::cluster_frames_sent]);
    w.single("pendra_cluster_frames_received_total", "counter", "Frames received from other nodes.",
             t[Counter::cluster_frames_received]);
    w.labelled("pendra_cluster_frames_lost_total",
               "Frames lost between nodes, by where: dropped here during an outage, heard by no node, "
               "sent here and never arrived, arrived here in part.",
               "reason", CLUSTER_LOSSES, t);
  }

  if (snap.process) {
    const ProcessStats& p = *snap.process;
    w.single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             p.cpu_seconds);
    w.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.resident_bytes);
    w.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtual_bytes);
    w.single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             p.start_time_seconds);
    if (p.open_fds) w.single("process_open_fds", "gauge", "Number of open file descriptors.", *p.open_fds);
    if (p.max_fds) w.single("process_max_fds", "gauge", "Maximum number of open file descriptors.", *p.max_fds);
  }
  return out;
}

}  // namespace pendra
