#pragma once
// A search over many files on several threads whose report is byte for byte the
// sequential one: files are searched in batches, each file into a sink of its own, and
// the items are handed to the report's sink in walk order.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/search/searcher.hpp"
#include "tools/search/sink.hpp"

namespace quorvel::search {

class ParallelSearch {
public:
    // Compiles the (known good) pattern into the searcher the mode uses.
    using MakeSearcher = std::function<void(LineSearcher&, MultilineSearcher&)>;
    using MakeSink = std::function<std::unique_ptr<Sink>()>;   // an unpaged sink of the report's kind

    ParallelSearch(int threads, bool multiline, MakeSearcher make_searcher, MakeSink make_sink, Sink& report);
    ~ParallelSearch();
    ParallelSearch(const ParallelSearch&) = delete;
    ParallelSearch& operator=(const ParallelSearch&) = delete;

    // Queues a file in walk order. False once nothing more can reach the report.
    bool add(const std::string& path);
    // Searches what is queued. False once nothing more can reach the report. Throws
    // GaveUp for the first file (in walk order) the regex gave up on.
    bool flush();

private:
    struct Worker;
    struct Found;
    void search(Worker& worker, std::size_t index);

    int threads_;
    bool multiline_;
    MakeSearcher make_searcher_;
    MakeSink make_sink_;
    Sink& report_;
    std::vector<std::string> batch_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace quorvel::search
