#pragma once
// The worker threads of a parallel step.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "engine/tool.hpp"

namespace quorvel {

using ToolJob = std::function<std::optional<ToolOutcome>(std::size_t)>;

// Runs job(0) .. job(count-1) and returns their outcomes by index. The jobs marked
// native run on up to `threads` worker threads, which never touch the host; the others
// (Python tools, MCP calls) run on the calling thread in index order meanwhile, under the
// interpreter lock as in a sequential step. While it waits for the workers the calling
// thread lets go of the lock and looks for Ctrl-C between 50 ms slices. Ctrl-C stops the
// workers (their running commands unwind and are killed) and unwinds here as
// Interrupted once every worker has finished; any other failure of a job is rethrown,
// the first by index.
std::vector<std::optional<ToolOutcome>> run_parallel(const std::vector<bool>& native, int threads, const ToolJob& job);

}  // namespace quorvel
