/*
 * Cuts a stream body into lines and gathers their data fields into events. feed hands each
 * finished line to take_line, where a blank line sends out the data gathered so far. The
 * unfinished line, a trailing CR and the open event persist between calls, so pieces may be cut
 * anywhere; finish belongs after the last piece.
 */
#include "mcp/event_stream.hpp"

namespace quorvel {

void EventStreamParser::feed(std::string_view bytes, std::vector<std::string>& events) {
    if (!started_) {
        // A byte-order mark may open the stream; it can arrive split over pieces.
        line_.append(bytes);
        static constexpr std::string_view bom = "\xEF\xBB\xBF";
        // Undecided while the bytes are a proper prefix of the mark: EF BB waits for more, a first
        // "d" settles it at once.
        if (line_.size() < bom.size() && std::string_view(bom).substr(0, line_.size()) == line_) return;
        started_ = true;
        // line_ must be empty before the nested call, which appends to it while reading from
        // pending.
        std::string pending;
        pending.swap(line_);
        std::string_view rest = pending;
        if (rest.substr(0, bom.size()) == bom) rest.remove_prefix(bom.size());
        feed(rest, events);
        return;
    }
    while (!bytes.empty()) {
        // A CRLF split over two pieces: counting its LF as another line end would make a blank
        // line and dispatch the event early.
        if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);
        after_cr_ = false;
        std::size_t end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            line_.append(bytes);
            return;
        }
        after_cr_ = bytes[end] == '\r';
        if (line_.empty()) {
            take_line(bytes.substr(0, end), events);
        } else {
            line_.append(bytes.substr(0, end));
            std::string line;
            line.swap(line_);
            take_line(line, events);
        }
        bytes.remove_prefix(end + 1);
    }
}

void EventStreamParser::finish(std::vector<std::string>& events) {
    if (!line_.empty()) {
        std::string line;
        line.swap(line_);
        take_line(line, events);
    }
    take_line({}, events);
}

void EventStreamParser::take_line(std::string_view line, std::vector<std::string>& events) {
    if (line.empty()) {
        // Dispatch: an event without data lines is no event.
        if (!data_.empty()) {
            // Drops the LF after the last data line: "a\nb\n" goes out as "a\nb", and a single
            // empty data field as an empty event.
            data_.pop_back();
            events.push_back(std::move(data_));
            data_.clear();
        }
        return;
    }
    if (line.front() == ':') return;  // comment
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        data_.append(value);
        data_ += '\n';
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_ = value;
    } else if (field == "retry") {
        // At most nine digits, so std::stol cannot overflow even a 32-bit long.
        if (!value.empty() && value.size() < 10 && value.find_first_not_of("0123456789") == std::string_view::npos)
            retry_ms_ = std::stol(std::string(value));
    }
}

}  // namespace quorvel
