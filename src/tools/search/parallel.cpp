#include "tools/search/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>

#include "engine/errors.hpp"
#include "engine/parallel.hpp"

namespace quorvel::search {
namespace {
// Files per batch: enough to keep every thread busy, few enough that a head_limit
// reached early stops the search soon.
constexpr std::size_t kBatchFiles = 512;
}  // namespace

// What one file gave: its items, or where the regex gave up.
struct ParallelSearch::Found {
    std::string text;
    std::vector<std::size_t> starts;
    std::optional<GaveUp> gave_up;
};

// One thread's own searcher and reader, kept across batches.
struct ParallelSearch::Worker {
    LineSearcher searcher;
    MultilineSearcher multiline_searcher;
    FileSource source;
    std::vector<Found> found;  // by index in the batch, shared by all workers
};

ParallelSearch::ParallelSearch(int threads, bool multiline, MakeSearcher make_searcher, MakeSink make_sink,
                               Sink& report)
    : threads_(std::max(threads, 1)), multiline_(multiline), make_searcher_(std::move(make_searcher)), make_sink_(std::move(make_sink)),
      report_(report) {
    batch_.reserve(kBatchFiles);
}

ParallelSearch::~ParallelSearch() = default;

bool ParallelSearch::add(const std::string& path) {
    batch_.push_back(path);
    return batch_.size() < kBatchFiles || flush();
}

bool ParallelSearch::flush() {
    if (batch_.empty()) return true;
    const std::size_t count = batch_.size();
    const std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(threads_), count);
    while (workers_.size() < helpers) {
        workers_.push_back(std::make_unique<Worker>());
        Worker& worker = *workers_.back();
        make_searcher_(worker.searcher, worker.multiline_searcher);
        // A multiline match may span any lines: files are one block up to the longest line.
        if (multiline_) worker.source.set_window(FileSource::kMaxLineBytes);
    }
    std::vector<Found> found(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto drain = [&](Worker& worker) {
        for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
            Found& f = found[i];
            std::unique_ptr<Sink> sink = make_sink_();
            sink->record_items(&f.starts);
            try {
                if (worker.source.open(-1, batch_[i].c_str(), batch_[i]))  // what cannot be read is skipped
                    multiline_ ? search_file(worker.multiline_searcher, worker.source, batch_[i], *sink)
                               : search_file(worker.searcher, worker.source, batch_[i], *sink);
            } catch (GaveUp& e) {
                f.gave_up = std::move(e);
            }
            f.text = std::move(sink->text());
        }
    };

    // This thread takes a share too; the others stop when it is interrupted.
    run_on_threads(static_cast<int>(helpers), stop, [&](std::size_t k) { drain(*workers_[k]); });

    batch_.clear();
    for (Found& f : found) {
        if (f.gave_up) throw *f.gave_up;
        if (!report_.add_items(f.text, f.starts)) return false;
    }
    return true;
}

}  // namespace quorvel::search
