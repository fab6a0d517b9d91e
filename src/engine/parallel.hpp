#pragma once
// The worker threads of a parallel step.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "engine/tool.hpp"

namespace quorvel {

using ToolJob = std::function<std::optional<ToolOutcome>(std::size_t)>;

// No order among jobs: the job runs whenever a thread is free.
inline constexpr std::size_t kUnordered = static_cast<std::size_t>(-1);

// Runs job(0) .. job(count-1) and returns their outcomes by index. The jobs marked
// native run on up to `threads` worker threads, which never touch the host; the others
// (Python tools, MCP calls) run on the calling thread in index order meanwhile, under the
// interpreter lock as in a sequential step. Jobs with the same `order` value (other than
// kUnordered) run one after another in index order, on one thread: the calls that write
// one file. Such a group runs on the calling thread when any of it is not native. While it waits for the workers the calling
// thread lets go of the lock and looks for Ctrl-C between 50 ms slices. Ctrl-C stops the
// workers (their running commands unwind and are killed) and unwinds here as
// Interrupted once every worker has finished; any other failure of a job is rethrown,
// the first by index.
std::vector<std::optional<ToolOutcome>> run_parallel(const std::vector<bool>& native, const std::vector<std::size_t>& order,
                                                     int threads, const ToolJob& job);

// Runs work(1) .. work(count) on helper threads of their own (fewer when threads cannot
// be started), interrupted through `stop`, which a failure sets. join() waits for them
// and rethrows the first failure by index; the destructor only waits.
class HelperThreads {
public:
    HelperThreads(int count, std::atomic<bool>& stop, std::function<void(std::size_t)> work);
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
    void join();

private:
    std::atomic<bool>& stop_;
    std::function<void(std::size_t)> work_;
    std::vector<std::exception_ptr> failures_;
    std::vector<std::thread> threads_;
};

// Runs work(0) on this thread and work(1) .. work(threads-1) on helper threads at once,
// and returns when all have. A failure anywhere sets `stop`; the first failure by index
// is rethrown, so an interrupt seen on this thread is the one that counts.
void run_on_threads(int threads, std::atomic<bool>& stop, const std::function<void(std::size_t)>& work);

}  // namespace quorvel
