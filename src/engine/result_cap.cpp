#include "engine/result_cap.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/format.hpp"
#include "engine/utf8.hpp"

namespace quorvel {
namespace {

// The head keeps a few bytes past its budget, enough to see whether the cut falls
// inside a character.
constexpr std::size_t kHeadSlack = 4;
// The tail is trimmed in steps of at least this much, not on every chunk.
constexpr std::size_t kTailSlack = 64 * 1024;

// Moves a cut to just after a line end when one lies in the later half of the head.
std::string_view prefer_line_end(std::string_view head) {
    std::size_t nl = head.rfind('\n');
    if (nl != std::string_view::npos && nl + 1 >= head.size() / 2) return head.substr(0, nl + 1);
    return head;
}

}  // namespace

CappedText::CappedText(const ResultLimits& limits)
    : max_bytes_(limits.max_bytes), head_budget_(limits.max_bytes / 2), tail_budget_(limits.max_bytes - head_budget_),
      spill_dir_(limits.spill_dir) {}

CappedText::~CappedText() {
    // Left unfinished (an interrupt): a partial file would pass for the whole text.
    if (spill_fd_ >= 0) {
        ::close(spill_fd_);
        ::unlink(spill_path_.c_str());
    }
}

void CappedText::add(std::string_view chunk) {
    std::size_t at = total_;
    total_ += chunk.size();
    if (!cut_) {
        if (max_bytes_ == 0 || total_ <= max_bytes_) {
            head_.append(chunk);
            return;
        }
        begin_cut();
        // What was kept is fed again as the start of the stream.
        std::string kept = std::move(head_);
        head_.clear();
        route(kept, 0);
        route(chunk, kept.size());
        return;
    }
    route(chunk, at);
}

void CappedText::begin_cut() {
    cut_ = true;
    head_.reserve(head_budget_ + kHeadSlack);
    if (spill_dir_.empty()) return;
    spill_path_ = spill_dir_ + (spill_dir_.back() == '/' ? "" : "/") + "result-XXXXXX.txt";
    spill_fd_ = ::mkostemps(spill_path_.data(), 4, O_CLOEXEC);
    if (spill_fd_ < 0) spill_error_ = std::strerror(errno);
}

void CappedText::route(std::string_view chunk, std::size_t at) {
    spill(chunk);
    std::size_t head_keep = head_budget_ + kHeadSlack;
    if (at < head_keep) head_.append(chunk.substr(0, std::min(chunk.size(), head_keep - at)));
    if (at + chunk.size() > head_budget_) keep_tail(chunk.substr(at < head_budget_ ? head_budget_ - at : 0));
}

void CappedText::keep_tail(std::string_view chunk) {
    if (chunk.size() >= tail_budget_ + 1) {
        // One byte before the window tells whether the window starts a line.
        tail_.assign(chunk.substr(chunk.size() - tail_budget_ - 1));
        return;
    }
    tail_.append(chunk);
    if (tail_.size() > 2 * tail_budget_ + kTailSlack) tail_.erase(0, tail_.size() - tail_budget_ - 1);
}

void CappedText::spill(std::string_view chunk) {
    while (spill_fd_ >= 0 && !chunk.empty()) {
        ssize_t n = ::write(spill_fd_, chunk.data(), chunk.size());
        if (n > 0) {
            chunk.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            spill_error_ = std::strerror(errno);
            ::close(spill_fd_);
            ::unlink(spill_path_.c_str());
            spill_fd_ = -1;
        }
    }
}

std::string CappedText::notice(std::size_t omitted) {
    std::string line = "[... " + with_thousands(omitted) + " bytes omitted";
    if (spill_fd_ >= 0) {
        if (::close(spill_fd_) == 0) {
            line += "; the full text is in " + spill_path_;
        } else {
            spill_error_ = std::strerror(errno);
            ::unlink(spill_path_.c_str());
        }
        spill_fd_ = -1;
    }
    if (!spill_error_.empty()) line += "; the full text could not be saved: " + spill_error_;
    return line + " ...]";
}

std::string CappedText::finish() {
    if (!cut_) return std::move(head_);
    std::string_view head = prefer_line_end(utf8_head(head_, head_budget_));
    std::string_view window = tail_;
    std::string_view tail = utf8_tail(window, tail_budget_);
    // Starts after a line end when one lies in the earlier half, unless the window
    // already begins a line.
    bool starts_line = tail.size() < window.size() && window[window.size() - tail.size() - 1] == '\n';
    std::size_t nl = tail.find('\n');
    if (!starts_line && nl != std::string_view::npos && nl < tail.size() / 2) tail.remove_prefix(nl + 1);

    std::string out;
    out.reserve(head.size() + tail.size() + 160 + spill_path_.size());
    out.append(head);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += notice(total_ - head.size() - tail.size());
    out += '\n';
    out.append(tail);
    return out;
}

std::string cap_result(std::string text, const ResultLimits& limits) {
    if (!limits.active() || text.size() <= limits.max_bytes) return text;
    CappedText capped(limits);
    capped.add(text);
    return capped.finish();
}

}  // namespace quorvel
