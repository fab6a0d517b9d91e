#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// The events of a text/event-stream body, fed in pieces as they arrive. Lines end in
// CR, LF or CRLF; comment lines and fields other than data are skipped; the data lines
// of one event are joined with LF.
class EventStreamParser {
public:
    // Appends the data of every event completed by these bytes to `events`.
    void feed(std::string_view bytes, std::vector<std::string>& events);
    // End of the body: an event still open counts as complete.
    void finish(std::vector<std::string>& events);

    // The last event id the stream gave (empty when none), and its reconnection time in
    // milliseconds (-1 when it gave none); a parser for a resumed stream starts with them.
    const std::string& last_event_id() const { return last_id_; }
    long retry_ms() const { return retry_ms_; }
    void resume_from(std::string last_id, long retry_ms) {
        last_id_ = std::move(last_id);
        retry_ms_ = retry_ms;
    }

private:
    void take_line(std::string_view line, std::vector<std::string>& events);

    std::string line_;      // the unfinished line
    std::string data_;      // data lines of the open event, each followed by LF
    bool after_cr_ = false; // the last byte was a CR: an LF next belongs to it
    bool started_ = false;  // past a leading byte-order mark
    std::string last_id_;
    long retry_ms_ = -1;
};

}  // namespace quorvel
