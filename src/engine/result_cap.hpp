#pragma once
// The cap on what a tool result may bring back: the head and the tail of a long
// result around one line saying how much was left out, and optionally the whole
// text in a file of its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

struct ResultLimits {
    std::size_t max_bytes = 0;  // 0: no cap
    std::string spill_dir;      // empty: nothing is kept beyond the cap
    bool active() const { return max_bytes > 0; }
};

// Collects a result as it is produced, keeping only what the cap allows, so memory
// stays near the cap however much arrives. With a spill directory, everything is
// written to a new file there as it streams.
class CappedText {
public:
    explicit CappedText(const ResultLimits& limits);
    ~CappedText();
    CappedText(const CappedText&) = delete;
    CappedText& operator=(const CappedText&) = delete;

    void add(std::string_view chunk);
    bool empty() const { return total_ == 0; }
    // The whole text when it fits the cap; else head, notice line, tail, each cut on
    // a character boundary and, where one is near, a line boundary.
    std::string finish();

private:
    void begin_cut();
    // Sends a piece of the stream that begins at offset `at` to the head, the tail and the file.
    void route(std::string_view chunk, std::size_t at);
    void keep_tail(std::string_view chunk);
    void spill(std::string_view chunk);
    std::string notice(std::size_t omitted);

    std::size_t max_bytes_;
    std::size_t head_budget_;
    std::size_t tail_budget_;
    std::string spill_dir_;
    std::string head_;  // the whole text while it fits; then the head
    std::string tail_;  // once cut: the latest bytes, more than tail_budget_ of them
    std::size_t total_ = 0;
    bool cut_ = false;
    int spill_fd_ = -1;
    std::string spill_path_;
    std::string spill_error_;
};

// A finished text under the cap (returned as it is when it fits).
std::string cap_result(std::string text, const ResultLimits& limits);

}  // namespace quorvel
