#pragma once
#include <string>
#include <string_view>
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

private:
    void take_line(std::string_view line, std::vector<std::string>& events);

    std::string line_;      // the unfinished line
    std::string data_;      // data lines of the open event, each followed by LF
    bool after_cr_ = false; // the last byte was a CR: an LF next belongs to it
    bool started_ = false;  // past a leading byte-order mark
};

}  // namespace quorvel
