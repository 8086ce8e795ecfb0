#include "report.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace pendra_bench {
namespace {

const Options* g_options = nullptr;
std::atomic<const char*> g_phase{"starting"};

// Held by whoever writes to the console or ends the run. Whoever ends the
// run never releases it.
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

bool g_progress_shown = false;  // a progress line is on screen (console lock)
std::function<std::string()> g_progress_text;  // under g_timer_mutex

std::mutex g_timer_mutex;
std::condition_variable g_timer_cv;
std::atomic<bool> g_finished{false};  // set under g_timer_mutex

void json_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string result_json(bool ok, const std::vector<Metric>& metrics, const std::string& error) {
  std::string out = "{\"scenario\":";
  json_string(out, scenario_name(g_options->scenario));
  out += ",\"label\":";
  json_string(out, g_options->label);
  out += ok ? ",\"ok\":true" : ",\"ok\":false";
  if (!ok) {
    out += ",\"error\":";
    json_string(out, error);
  }
  out += ",\"metrics\":{";
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    if (i > 0) out.push_back(',');
    json_string(out, metrics[i].key);
    out.push_back(':');
    char number[64];
    if (metrics[i].integer) {
      std::snprintf(number, sizeof number, "%.0f", metrics[i].value);
    } else {
      std::snprintf(number, sizeof number, "%.3f", metrics[i].value);
    }
    out += number;
  }
  out += "}}\n";
  return out;
}

// False when the file cannot be written; the caller reports it.
bool write_json_file(const std::string& text) {
  if (g_options->json_file.empty()) return true;
  std::FILE* f = std::fopen(g_options->json_file.c_str(), "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

void clear_progress_line() {
  if (!g_progress_shown) return;
  std::fputs("\r\033[K", stdout);
  std::fflush(stdout);
  g_progress_shown = false;
}

void stop_timers() {
  std::lock_guard<std::mutex> lock(g_timer_mutex);
  g_finished = true;
  g_timer_cv.notify_all();
}

}  // namespace

void init_report(const Options& options) { g_options = &options; }

void set_phase(const char* phase) { g_phase.store(phase); }

[[noreturn]] void fail(const std::string& message) {
  console_mutex().lock();  // never released: the process ends here
  clear_progress_line();
  std::fprintf(stderr, "pendra-bench: %s FAILED: %s\n", scenario_name(g_options->scenario), message.c_str());
  if (!write_json_file(result_json(false, {}, message))) {
    std::fprintf(stderr, "pendra-bench: cannot write %s\n", g_options->json_file.c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void report_success(const Result& result) {
  stop_timers();
  std::lock_guard<std::mutex> lock(console_mutex());
  clear_progress_line();
  if (!g_options->quiet) {
    std::printf("%s [%s]: %s\n", scenario_name(g_options->scenario), g_options->label.c_str(),
                result.summary.c_str());
    std::fflush(stdout);
  }
  if (!write_json_file(result_json(true, result.metrics, ""))) {
    std::fprintf(stderr, "pendra-bench: cannot write %s\n", g_options->json_file.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

void start_watchdog(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds));
  std::thread([deadline, seconds] {
    std::unique_lock<std::mutex> lock(g_timer_mutex);
    if (g_timer_cv.wait_until(lock, deadline, [] { return g_finished.load(); })) return;
    // Called under the lock: set_progress waits, so what it reads stays alive.
    std::string progress = g_progress_text ? g_progress_text() : "";
    lock.unlock();
    char text[160];
    std::snprintf(text, sizeof text, "did not finish within the time bound of %g s (phase: %s)", seconds,
                  g_phase.load());
    std::string message = text;
    if (!progress.empty()) message += "; progress: " + progress;
    fail(message);
  }).detach();
}

void set_progress(std::function<std::string()> text) {
  std::lock_guard<std::mutex> lock(g_timer_mutex);
  g_progress_text = std::move(text);
}

void start_progress() {
  if (g_options->quiet || !::isatty(STDOUT_FILENO)) return;
  std::thread([] {
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(g_timer_mutex);
    for (;;) {
      if (g_timer_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_finished.load(); })) return;
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) continue;
      if (!g_progress_text) continue;
      std::string line = g_progress_text();
      lock.unlock();
      {
        // report_success sets g_finished before it takes the console lock,
        // so no progress line can follow the summary.
        std::lock_guard<std::mutex> console(console_mutex());
        if (g_finished.load()) return;
        std::printf("\r\033[K%s: %s", scenario_name(g_options->scenario), line.c_str());
        std::fflush(stdout);
        g_progress_shown = true;
      }
      lock.lock();
    }
  }).detach();
}

}  // namespace pendra_bench
