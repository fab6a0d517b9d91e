#include "engine/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/errors.hpp"

namespace quorvel {
namespace {

// The shared state of one parallel run. Its unit of work is a group: one job, or the
// jobs that share an order value, linked in index order.
struct Run {
    const ToolJob& job;
    std::vector<std::size_t> groups;      // the first job of each group, in index order
    std::vector<bool> group_native;       // every job of the group is native
    std::vector<std::size_t> after;       // the next job of the same group, or kUnordered
    std::vector<std::optional<ToolOutcome>> results;
    std::vector<std::exception_ptr> failures;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::size_t finished = 0;
    const int tool_threads = step_threads();  // the step's, for Grep and Glob on the workers

    Run(const std::vector<bool>& native, const std::vector<std::size_t>& order, const ToolJob& j)
        : job(j), after(native.size(), kUnordered), results(native.size()), failures(native.size()) {
        std::unordered_map<std::size_t, std::size_t> last;  // order value -> the latest job of its group
        std::unordered_map<std::size_t, std::size_t> group_of;
        for (std::size_t i = 0; i < native.size(); ++i) {
            const std::size_t key = i < order.size() ? order[i] : kUnordered;
            if (key != kUnordered) {
                if (auto seen = last.find(key); seen != last.end()) {
                    after[seen->second] = i;
                    seen->second = i;
                    if (!native[i]) group_native[group_of[key]] = false;
                    continue;
                }
                last.emplace(key, i);
                group_of.emplace(key, groups.size());
            }
            groups.push_back(i);
            group_native.push_back(native[i]);
        }
    }

    std::size_t native_groups() const {
        return static_cast<std::size_t>(std::count(group_native.begin(), group_native.end(), true));
    }

    void run_group(std::size_t g) {
        for (std::size_t i = groups[g]; i != kUnordered && !stop.load(std::memory_order_acquire); i = after[i])
            run_one(i);
    }

    void run_one(std::size_t i) {
        try {
            results[i] = job(i);
        } catch (const Interrupted&) {
            failures[i] = std::current_exception();
            stop.store(true, std::memory_order_release);
        } catch (...) {
            failures[i] = std::current_exception();  // the other calls still run
        }
    }

    void work() {
        {
            WorkerThread worker(stop, tool_threads);
            while (!stop.load(std::memory_order_acquire)) {
                const std::size_t g = next.fetch_add(1);
                if (g >= groups.size()) break;
                if (group_native[g]) run_group(g);
            }
        }
        std::lock_guard<std::mutex> hold(mutex);
        ++finished;
        finished_cv.notify_all();
    }

    // Waits for `workers` workers without the interpreter lock, looking for Ctrl-C.
    bool wait(std::size_t workers) {
        bool interrupted = false;
        BlockingWait unlocked;
        std::unique_lock<std::mutex> hold(mutex);
        while (finished < workers) {
            finished_cv.wait_for(hold, std::chrono::milliseconds(50));
            if (interrupted) continue;
            hold.unlock();
            interrupted = interrupt_requested();
            hold.lock();
            if (interrupted) stop.store(true, std::memory_order_release);
        }
        return interrupted;
    }
};

}  // namespace

HelperThreads::HelperThreads(int count, std::atomic<bool>& stop, std::function<void(std::size_t)> work)
    : stop_(stop), work_(std::move(work)), failures_(static_cast<std::size_t>(std::max(count, 0)) + 1) {
    try {
        for (std::size_t k = 1; k < failures_.size(); ++k)
            threads_.emplace_back([this, k] {
                WorkerThread worker(stop_, 1);
                try {
                    work_(k);
                } catch (...) {
                    failures_[k] = std::current_exception();
                    stop_.store(true);
                }
            });
    } catch (const std::system_error&) {
        // fewer threads: those that started share the work
    }
}

HelperThreads::~HelperThreads() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void HelperThreads::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    for (auto& failure : failures_)
        if (failure) std::rethrow_exception(failure);
}

void run_on_threads(int threads, std::atomic<bool>& stop, const std::function<void(std::size_t)>& work) {
    HelperThreads helpers(threads - 1, stop, work);
    try {
        work(0);
    } catch (...) {
        stop.store(true);
        throw;  // once the helpers have stopped
    }
    helpers.join();
}

std::vector<std::optional<ToolOutcome>> run_parallel(const std::vector<bool>& native, const std::vector<std::size_t>& order,
                                                     int threads, const ToolJob& job) {
    Run run(native, order, job);
    const std::size_t wanted = std::min(run.native_groups(), static_cast<std::size_t>(std::max(threads, 1)));

    std::vector<std::thread> workers;
    try {
        if (wanted > 1)
            for (std::size_t n = 0; n < wanted; ++n) workers.emplace_back([&run] { run.work(); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those that started share the work.
    }
    // The calling thread's own share: every call that needs the host, and everything
    // when no worker started.
    for (std::size_t g = 0; g < run.groups.size() && !run.stop.load(); ++g)
        if (!run.group_native[g] || workers.empty()) run.run_group(g);
    const bool interrupted = run.wait(workers.size());
    {
        BlockingWait unlocked;  // a worker may still be unwinding a killed command
        for (auto& worker : workers) worker.join();
    }

    bool job_interrupted = interrupted;
    for (auto& failure : run.failures) {
        if (!failure) continue;
        try {
            std::rethrow_exception(failure);
        } catch (const Interrupted&) {
            job_interrupted = true;
        } catch (...) {
        }
    }
    if (job_interrupted) throw Interrupted{};
    for (auto& failure : run.failures)
        if (failure) std::rethrow_exception(failure);
    return std::move(run.results);
}

}  // namespace quorvel
