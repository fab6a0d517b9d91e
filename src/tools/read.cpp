#include "tools/read.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "engine/args.hpp"
#include "tools/file_io.hpp"

namespace quorvel {
namespace {

void append_number(std::string& out, std::uint64_t n) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, res.ptr);
}

// Number of lines: every line feed ends one, and a last line without one counts too.
std::uint64_t count_lines(const char* p, std::size_t n) {
    std::uint64_t lines = 0;
    for (std::size_t i = 0; i < n; ++i) lines += (p[i] == '\n');
    if (n > 0 && p[n - 1] != '\n') ++lines;
    return lines;
}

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

std::string ReadTool::call(const json& input) {
    std::string file_path = args::required_string(input, "file_path");
    int offset = args::optional_int(input, "offset", 0);
    int limit = args::optional_int(input, "limit", 2000);

    fileio::Bytes file;
    if (!fileio::read_file(file_path, file)) return "Error: Cannot open file: " + file_path;
    const char* data = file.data.get();
    const std::size_t size = file.size;

    const std::uint64_t total = count_lines(data, size);
    const std::uint64_t start = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(offset, 0)), total);
    const std::uint64_t span = limit > 1 ? static_cast<std::uint64_t>(limit) : 1;
    const std::uint64_t end = std::min(start + span, total);

    // Skip to the first line of the window.
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < start; ++i) {
        const void* nl = std::memchr(data + pos, '\n', size - pos);
        pos = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : size;
    }

    // Size the result once: the window's bytes plus the numbers, tabs and line feeds.
    std::size_t window_end = pos;
    for (std::uint64_t i = start; i < end && window_end < size; ++i) {
        const void* nl = std::memchr(data + window_end, '\n', size - window_end);
        window_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : size;
    }
    std::string out;
    out.reserve((window_end - pos) + (end - start) * 12 + 128);

    for (std::uint64_t i = start; i < end; ++i) {
        const void* nl = std::memchr(data + pos, '\n', size - pos);
        std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
        std::size_t len = stop - pos;
        if (len > 0 && data[stop - 1] == '\r') --len;  // one carriage return before the line feed
        append_number(out, i + 1);
        out.push_back('\t');
        out.append(data + pos, len);
        out.push_back('\n');
        pos = stop + 1;
    }

    if (start + span < total) {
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
    return out;
}

}  // namespace quorvel
