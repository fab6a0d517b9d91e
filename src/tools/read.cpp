#include "tools/read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/args.hpp"
#include "engine/errors.hpp"
#include "tools/file_io.hpp"
#include "tools/sandbox_text.hpp"
#include "tools/literal.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kChunk = 1 << 20;
// Memory stays bounded whatever the file: a line is shown whole up to kMaxLine, the
// whole result stays within kMaxResult, and a file with no size to go by (/proc,
// devices) is read no further than kMaxUnsized.
constexpr std::size_t kMaxLine = std::size_t{16} << 20;
constexpr std::size_t kMaxResult = (std::size_t{64} << 20) - 4096;  // room for the notices
constexpr std::size_t kMaxUnsized = std::size_t{256} << 20;
constexpr std::string_view kLineCut = "[...line truncated...]";
constexpr std::size_t kCountBlock = 4096;

void append_number(std::string& out, std::uint64_t n) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, res.ptr);
}

// Formats the window [first, last) of a file's lines while the file streams past in
// chunks: lines outside the window are only counted, so memory stays at one chunk
// plus the shown text however large the file is.
class LineWindow {
public:
    LineWindow(std::uint64_t first, std::uint64_t last) : first_(first), last_(last) {}

    void feed(const char* p, std::size_t n) {
        if (n == 0) return;
        std::size_t pos = 0;
        while (pos < n) {
            if (line_ < first_) {
                pos = skip(p, n, pos);
            } else if (line_ < last_) {
                pos = take(p, n, pos);
            } else {
                line_ += count_newlines(p + pos, n - pos);
                pos = n;
            }
        }
        ends_with_lf_ = p[n - 1] == '\n';
        any_ = true;
    }

    // Total number of lines: a last line without a line feed counts too.
    std::uint64_t finish() {
        if (open_line_) close_line();  // the last line, in the window, had no line feed
        return line_ + ((any_ && !ends_with_lf_) ? 1 : 0);
    }

    std::string& text() { return out_; }
    // Where the window ends: earlier than asked when the result filled up.
    std::uint64_t last() const { return last_; }

private:
    // Passes over line feeds until the window's first line begins (or the chunk ends).
    std::size_t skip(const char* p, std::size_t n, std::size_t pos) {
        std::uint64_t need = first_ - line_;
        while (pos < n) {
            std::size_t len = std::min(kCountBlock, n - pos);
            std::uint64_t c = count_newlines(p + pos, len);
            if (c < need) {
                need -= c;
                line_ += c;
                pos += len;
                continue;
            }
            while (need > 0) {
                const char* nl = static_cast<const char*>(std::memchr(p + pos, '\n', n - pos));
                pos = static_cast<std::size_t>(nl - p) + 1;
                --need;
                ++line_;
            }
            break;
        }
        return pos;
    }

    // Copies one window line (or the part of it in this chunk) into the output.
    std::size_t take(const char* p, std::size_t n, std::size_t pos) {
        if (!open_line_) {
            if (out_.size() >= kMaxResult) {
                last_ = line_;  // the result is full: the window ends before this line
                return pos;
            }
            append_number(out_, line_ + 1);
            out_.push_back('\t');
            content_start_ = out_.size();
            open_line_ = true;
            line_cut_ = false;
        }
        const char* nl = static_cast<const char*>(std::memchr(p + pos, '\n', n - pos));
        std::size_t stop = nl ? static_cast<std::size_t>(nl - p) : n;
        std::size_t shown = out_.size() - content_start_;
        std::size_t room = std::min(kMaxLine - std::min(kMaxLine, shown), kMaxResult - std::min(kMaxResult, out_.size()));
        std::size_t len = stop - pos;
        if (len > room) {
            len = room;
            line_cut_ = true;
        }
        out_.append(p + pos, len);
        if (!nl) return n;
        close_line();
        ++line_;
        return stop + 1;
    }

    void close_line() {
        if (line_cut_) {
            out_ += kLineCut;
        } else if (out_.size() > content_start_ && out_.back() == '\r') {
            out_.pop_back();  // one carriage return
        }
        out_.push_back('\n');
        open_line_ = false;
    }

    std::uint64_t first_, last_;
    std::uint64_t line_ = 0;  // index of the line being read = line feeds seen so far
    bool open_line_ = false;
    bool line_cut_ = false;
    bool ends_with_lf_ = false;
    bool any_ = false;
    std::size_t content_start_ = 0;
    std::string out_;
};

}  // namespace

std::string ReadTool::description() {
    return "Reads a file from the local filesystem and returns it with line numbers.\n"
           "Large files are automatically truncated (default 2000 lines). Partial reading via offset/limit is "
           "supported.";
}

json ReadTool::input_schema() {
    json props = json::object();
    props["file_path"] = {{"type", "string"}, {"description", "Absolute or relative path to the file to read"}};
    props["offset"] = {{"type", "integer"},
                       {"description", "Line number to start reading from (0-indexed, default 0)"},
                       {"default", 0}};
    props["limit"] = {
        {"type", "integer"}, {"description", "Maximum number of lines to read (default 2000)"}, {"default", 2000}};
    return {{"type", "object"}, {"properties", props}, {"required", json::array({"file_path"})}};
}

std::string ReadTool::run(const json& input, const Place& at) {
    std::string file_path = args::required_string(input, "file_path");
    int offset = args::optional_int(input, "offset", 0);
    int limit = args::optional_int(input, "limit", 2000);

    std::size_t size = 0;
    mode_t mode = 0;
    int fd = fileio::open_for_reading(file_path, size, &mode, at);
    if (fd == fileio::kOutsideSandbox) return outside_sandbox(file_path);
    if (fd < 0) return "Error: Cannot open file: " + file_path;

    // The window starts at `offset` unless the file is shorter, in which case nothing
    // is shown; so the lines to show are known before the total is.
    const std::uint64_t first = static_cast<std::uint64_t>(std::max(offset, 0));
    const std::uint64_t span = limit > 1 ? static_cast<std::uint64_t>(limit) : 1;
    LineWindow window(first, first + span);

    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // No further than the size at open (a growing log cannot hold us), or the cap
    // for files that report no size.
    const std::size_t budget = size > 0 ? size : kMaxUnsized;
    const std::size_t cap = std::clamp<std::size_t>(size + 1, 4096, kChunk);
    auto chunk = std::make_unique_for_overwrite<char[]>(cap);
    std::size_t seen = 0;
    while (seen < budget) {
        ssize_t n = fileio::read_some(fd, chunk.get(), std::min(cap, budget - seen));
        if (n < 0 && errno == ETIMEDOUT) return "Error: Timed out waiting for data from: " + file_path;
        if (n <= 0) break;  // end of file, or a read error: the file ends here
        seen += static_cast<std::size_t>(n);
        window.feed(chunk.get(), static_cast<std::size_t>(n));
        check_interrupt();  // a device that never ends (/dev/zero) can still be given up
    }
    if (seen == 0 && S_ISFIFO(mode)) return "Error: Nothing to read from pipe (no writer): " + file_path;

    const std::uint64_t total = window.finish();
    const std::uint64_t start = std::min(first, total);
    const std::uint64_t end = std::min(window.last(), total);
    std::string& out = window.text();
    if (window.last() < total) {
        out += "\n[...truncated: showing lines ";
        append_number(out, start + 1);
        out += "-";
        append_number(out, end);
        out += " of ";
        append_number(out, total);
        out += ". Use offset=";
        append_number(out, end);
        out += " to continue reading...]";
    }
    if (out.empty()) return "(empty file)";
    return std::move(out);
}

}  // namespace quorvel
