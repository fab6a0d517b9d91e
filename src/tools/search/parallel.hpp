#pragma once
// A search over many files on several threads whose report is byte for byte the
// sequential one. The calling thread walks and queues the files in walk order; the
// other threads (started once the walk has found enough files) search them meanwhile,
// each file into a sink of its own, and the items reach the report's sink in walk
// order. While the queue is full the calling thread hands on what is done and searches too.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/parallel.hpp"
#include "tools/search/searcher.hpp"
#include "tools/search/sink.hpp"

namespace quorvel::search {

class ParallelSearch {
public:
    // Compiles the (known good) pattern into the searcher the mode uses.
    using MakeSearcher = std::function<void(LineSearcher&, MultilineSearcher&)>;
    using MakeSink = std::function<std::unique_ptr<Sink>()>;   // an unpaged sink of the report's kind
    // Queues a file; false once nothing more can reach the report.
    using Add = std::function<bool(const std::string& path)>;

    // Files are opened by their paths, relative ones from `base_fd` (a directory, or -1:
    // the working directory).
    ParallelSearch(int threads, bool multiline, MakeSearcher make_searcher, MakeSink make_sink, Sink& report,
                   int base_fd = -1);
    ~ParallelSearch();
    ParallelSearch(const ParallelSearch&) = delete;
    ParallelSearch& operator=(const ParallelSearch&) = delete;

    // Runs walk(add) on this thread, then reports what is still queued. Throws GaveUp
    // for the first file (in walk order) the regex gave up on, and what walk throws.
    void run(const std::function<void(const Add&)>& walk);

private:
    struct Worker;
    struct Slot;
    bool add(const std::string& path);
    bool advance();
    void start_workers(std::size_t count);
    void search(Worker& worker, Slot& slot);
    void serve(Worker& worker);
    void stop();

    int threads_;
    bool multiline_;
    MakeSearcher make_searcher_;
    MakeSink make_sink_;
    Sink& report_;
    int base_fd_;
    struct Queue;
    std::unique_ptr<Queue> queue_;
    std::vector<std::unique_ptr<Worker>> workers_;  // [0]: the calling thread's
    std::atomic<bool> failed_{false};
    std::optional<HelperThreads> helpers_;  // last: they stop before the rest goes
};

}  // namespace quorvel::search
