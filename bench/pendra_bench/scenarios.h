#pragma once
// The load scenarios. Each runs to its end and returns its metrics, or ends
// the process through fail() when a check fails or the time bound passes.

#include "options.h"
#include "report.h"

namespace pendra_bench {

Result run_scenario(const Options& options);

}  // namespace pendra_bench
