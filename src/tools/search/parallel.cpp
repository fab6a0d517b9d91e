#include "tools/search/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "engine/errors.hpp"

namespace quorvel::search {
namespace {
// Files queued at most: enough to keep every thread busy past a slow file, few enough
// that a head_limit reached early stops the search soon.
constexpr std::size_t kSlots = 1024;
// An idle thread is woken once this many files wait, not for each one: a wake-up costs
// about what searching a small file does.
constexpr std::size_t kWake = 16;
// Files queued before the other threads start: a small tree is searched on the calling
// thread sooner than threads would start.
constexpr std::size_t kStart = 64;
}  // namespace

// One queued file and, once searched, its items or its failure. The buffers are kept
// for the files that take the slot later.
struct ParallelSearch::Slot {
    std::string path;
    std::string text;
    std::vector<std::size_t> starts;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
};

// Files are numbered in walk order; file n waits in slot n % kSlots.
struct ParallelSearch::Queue {
    std::unique_ptr<Slot[]> slots{new Slot[kSlots]};
    std::mutex mutex;
    std::condition_variable queued;    // files to search, or the end
    std::condition_variable searched;  // a file searched
    std::size_t pushed = 0;            // files queued (written under the mutex, by the calling thread)
    std::size_t claimed = 0;           // files taken by a searcher (under the mutex)
    std::size_t idle = 0;              // helpers asleep (under the mutex)
    bool walked = false;               // the walk is over (under the mutex)
    bool stopping = false;             // under the mutex
    std::size_t reported = 0;          // files handed to the report (calling thread only)

    Slot& at(std::size_t n) { return slots[n % kSlots]; }

    // The next file to search, taken; null when none waits. Under the mutex.
    Slot* claim() { return claimed < pushed ? &at(claimed++) : nullptr; }
};

// One thread's own searcher, reader and sink, kept across files.
struct ParallelSearch::Worker {
    LineSearcher searcher;
    MultilineSearcher multiline_searcher;
    FileSource source;
    std::unique_ptr<Sink> sink;
};

ParallelSearch::ParallelSearch(int threads, bool multiline, MakeSearcher make_searcher, MakeSink make_sink,
                               Sink& report, int base_fd)
    : threads_(std::max(threads, 1)), multiline_(multiline), make_searcher_(std::move(make_searcher)),
      make_sink_(std::move(make_sink)), report_(report), base_fd_(base_fd), queue_(std::make_unique<Queue>()) {}

ParallelSearch::~ParallelSearch() { stop(); }

void ParallelSearch::run(const std::function<void(const Add&)>& walk) {
    Queue& q = *queue_;
    // However the walk ends, the other threads stop.
    struct Stopper {
        ParallelSearch& search;
        ~Stopper() { search.stop(); }
    } stopper{*this};
    walk([this](const std::string& path) { return add(path); });
    {
        std::lock_guard<std::mutex> hold(q.mutex);
        q.walked = true;
    }
    q.queued.notify_all();
    if (workers_.empty()) start_workers(1);  // few files: this thread searches them alone
    while (q.reported < q.pushed)
        if (!advance()) return;
    stop();
    if (helpers_) helpers_->join();
}

// Gives `count` threads their own searchers (compiled here, one at a time), then starts
// all but this one.
void ParallelSearch::start_workers(std::size_t count) {
    while (workers_.size() < count) {
        workers_.push_back(std::make_unique<Worker>());
        Worker& worker = *workers_.back();
        make_searcher_(worker.searcher, worker.multiline_searcher);
        // A multiline match may span any lines: files are one block up to the longest line.
        if (multiline_) worker.source.set_window(FileSource::kMaxLineBytes);
        worker.sink = make_sink_();
    }
    if (count > 1) helpers_.emplace(static_cast<int>(count) - 1, failed_, [this](std::size_t k) { serve(*workers_[k]); });
}

bool ParallelSearch::add(const std::string& path) {
    Queue& q = *queue_;
    while (q.pushed - q.reported == kSlots)
        if (!advance()) return false;
    q.at(q.pushed).path = path;
    if (q.pushed == kStart) start_workers(static_cast<std::size_t>(threads_));
    bool wake;
    {
        std::lock_guard<std::mutex> hold(q.mutex);
        ++q.pushed;
        wake = q.idle > 0 && q.pushed - q.claimed >= kWake;
    }
    if (wake) q.queued.notify_one();
    // What is done already goes on, so that a full page stops the walk soon.
    while (q.reported < q.pushed && q.at(q.reported).done.load(std::memory_order_acquire))
        if (!advance()) return false;
    return true;
}

// Hands the oldest queued file to the report, first searching a file itself or waiting
// while it is not done. False once nothing more can reach the report.
bool ParallelSearch::advance() {
    Queue& q = *queue_;
    Slot& head = q.at(q.reported);
    if (!head.done.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> hold(q.mutex);
        if (Slot* slot = q.claim()) {
            hold.unlock();
            search(*workers_[0], *slot);
            slot->done.store(true, std::memory_order_release);
            return true;
        }
        // Another thread has it; Ctrl-C is still seen while a large file takes long.
        while (!head.done.load(std::memory_order_acquire))
            if (q.searched.wait_for(hold, std::chrono::milliseconds(50)) == std::cv_status::timeout) {
                hold.unlock();
                check_interrupt();
                hold.lock();
            }
    }
    if (head.failure) std::rethrow_exception(head.failure);
    const bool more = report_.add_items(head.text, head.starts);
    head.text.clear();
    head.starts.clear();
    head.done.store(false, std::memory_order_relaxed);  // published with the next push
    ++q.reported;
    return more;
}

void ParallelSearch::search(Worker& worker, Slot& slot) {
    worker.sink->record_items(&slot.starts);
    try {
        if (worker.source.open(base_fd_, slot.path.c_str(), slot.path))  // what cannot be read is skipped
            multiline_ ? search_file(worker.multiline_searcher, worker.source, slot.path, *worker.sink)
                       : search_file(worker.searcher, worker.source, slot.path, *worker.sink);
        std::swap(slot.text, worker.sink->text());  // the sink keeps the slot's emptied buffer
        worker.sink->restart();
    } catch (...) {
        slot.failure = std::current_exception();
        worker.sink = make_sink_();  // the old one may hold part of the file
    }
}

// A helper thread: searches queued files, oldest first, until stopped or all is done.
void ParallelSearch::serve(Worker& worker) {
    Queue& q = *queue_;
    std::unique_lock<std::mutex> hold(q.mutex);
    while (!q.stopping) {
        if (Slot* slot = q.claim()) {
            hold.unlock();
            search(worker, *slot);
            hold.lock();
            slot->done.store(true, std::memory_order_release);
            q.searched.notify_one();
            continue;
        }
        if (q.walked) return;
        ++q.idle;
        q.queued.wait(hold, [&] { return q.stopping || q.walked || q.pushed - q.claimed >= kWake; });
        --q.idle;
    }
}

void ParallelSearch::stop() {
    Queue& q = *queue_;
    {
        std::lock_guard<std::mutex> hold(q.mutex);
        q.stopping = true;
    }
    q.queued.notify_all();
}

}  // namespace quorvel::search
