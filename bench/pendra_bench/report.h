#pragma once
// How a run ends: a one-line summary and an optional JSON file on success;
// an error message, a JSON file with "ok":false and exit status 1 on failure
// or when the run exceeds its time bound. Progress on a terminal meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace pendra_bench {

struct Metric {
  std::string key;
  double value;
  bool integer;
};

struct Result {
  std::vector<Metric> metrics;
  std::string summary;  // one line, without the scenario name
};

// Must be called once before anything can fail.
void init_report(const Options& options);

// Ends the process with status 1 after printing `message` and writing the
// failed result. Callable from any thread; the first failure wins.
[[noreturn]] void fail(const std::string& message);

// What the run is doing now, for the time-out message.
void set_phase(const char* phase);

// Prints the summary (unless quiet) and writes the JSON file, if any.
void report_success(const Result& result);

// Fails the run once `seconds` have passed since now, unless report_success
// has been called by then.
void start_watchdog(double seconds);

// While stdout is a terminal and the run is not quiet, prints the progress
// text on one refreshed line every second, from the second second on.
// Stopped by report_success or fail.
void start_progress();

// What the progress line (and a time-out message) shows: `text()` is called
// from other threads, so whatever it reads must outlive the next call of
// set_progress. An empty function shows nothing.
void set_progress(std::function<std::string()> text);

}  // namespace pendra_bench
