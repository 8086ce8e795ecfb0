// The event log: one line per relayed frame, written under the registry lock.

#include <cstdint>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/event_log.h"

namespace {

const std::string MESSAGE = "广播数据帧 房间=48** 字节数=1024 转发给 1 台设备（#2）";

void BM_FormatTimestamp(benchmark::State& state) {
  std::time_t now = std::time(nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pendra::format_timestamp(now));
    ++now;  // a new second each time: no caching anywhere can help
  }
}
BENCHMARK(BM_FormatTimestamp);

void BM_FormatLogLine(benchmark::State& state) {
  const std::string stamp = pendra::format_timestamp(std::time(nullptr));
  std::uint64_t conn_id = 12345;
  for (auto _ : state) benchmark::DoNotOptimize(pendra::format_log_line(stamp, conn_id, MESSAGE));
}
BENCHMARK(BM_FormatLogLine);

// Standard error pointed at /dev/null for the duration of one benchmark.
class StderrToDevNull {
 public:
  StderrToDevNull() : saved_(::dup(STDERR_FILENO)) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
  ~StderrToDevNull() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The whole log_event: clock, cached stamp, line, stream lock, write(2).
// Run from several threads it also shows the cost of the shared stream lock.
void BM_LogEvent(benchmark::State& state) {
  static StderrToDevNull* redirect = nullptr;
  if (state.thread_index() == 0) redirect = new StderrToDevNull();
  for (auto _ : state) pendra::log_event(42, MESSAGE);
  if (state.thread_index() == 0) {
    delete redirect;
    redirect = nullptr;
  }
}
BENCHMARK(BM_LogEvent)->Threads(1)->Threads(2)->UseRealTime();

// The lines of one read of several small frames: held by the connection's
// batch and written in one write(2) when it ends. Per line, to compare with
// BM_LogEvent.
void BM_LogEventInBatch(benchmark::State& state) {
  static StderrToDevNull* redirect = nullptr;
  if (state.thread_index() == 0) redirect = new StderrToDevNull();
  const auto lines = static_cast<int>(state.range(0));
  const auto conn_id = static_cast<std::uint64_t>(42 + state.thread_index());
  for (auto _ : state) {
    pendra::LogBatch batch(conn_id);
    for (int i = 0; i < lines; ++i) pendra::log_event(conn_id, MESSAGE);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  if (state.thread_index() == 0) {
    delete redirect;
    redirect = nullptr;
  }
}
BENCHMARK(BM_LogEventInBatch)->Arg(1)->Arg(8)->Arg(64)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
