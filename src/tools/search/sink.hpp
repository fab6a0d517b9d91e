#pragma once
// Sinks: what a search reports. Each keeps a page of the report (offset and limit
// count items as the whole report would list them).
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::search {

class FileSource;

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool wants_line_numbers() const { return true; }
    // False when the first match of a file is all the sink needs.
    virtual bool wants_every_match() const { return true; }
    // A matching line (without its line feed and one trailing carriage return), `line`
    // its number when wanted. False when nothing more can reach the report.
    virtual bool match(const std::string& file, std::size_t line, const char* text, std::size_t size) = 0;
    // After a file's last match; `source` can replay the file. False once full.
    virtual bool finish(const std::string& file, std::size_t matches, FileSource& source) = 0;

    void set_page(std::size_t offset, std::size_t limit);  // limit 0: no limit
    // Records where each item of text() begins (a sink searching one file of a
    // parallel search, unpaged).
    void record_items(std::vector<std::size_t>* starts) { starts_ = starts; }
    // Takes the items another sink recorded, paged as if they were found here; false
    // once full.
    bool add_items(const std::string& text, const std::vector<std::size_t>& starts);
    bool empty() const { return items_ == 0; }
    // Drops the items, keeping the page and the buffer, for the next file of one thread.
    void restart() {
        out_.clear();
        items_ = 0;
    }
    std::string& text() { return out_; }

protected:
    bool full() const { return items_ >= cap_; }
    // Begins an item; true when it falls inside the page (then append its text).
    bool begin_item() {
        if (starts_) starts_->push_back(out_.size());
        return items_++ >= offset_;
    }
    // The file's item ("file" or "file:count") when it had matches; false once full.
    bool add_file(const std::string& file, std::size_t matches, bool with_count);
    void add_line(const std::string& file, char sep, std::size_t line, const char* text, std::size_t size);

    std::string out_;

private:
    std::size_t offset_ = 0;
    std::size_t cap_ = std::numeric_limits<std::size_t>::max();  // offset + limit
    std::size_t items_ = 0;
    std::vector<std::size_t>* starts_ = nullptr;
};

// The names of the files with a match.
class FilesSink : public Sink {
public:
    bool wants_line_numbers() const override { return false; }
    bool wants_every_match() const override { return false; }
    bool match(const std::string&, std::size_t, const char*, std::size_t) override { return true; }
    bool finish(const std::string& file, std::size_t matches, FileSource& source) override;
};

// "file:count" for each file with a match.
class CountSink : public Sink {
public:
    bool wants_line_numbers() const override { return false; }
    bool match(const std::string&, std::size_t, const char*, std::size_t) override { return true; }
    bool finish(const std::string& file, std::size_t matches, FileSource& source) override;
};

// "file:line:text" for each matching line; with context, the lines around each
// match as "file-line-text", touching or overlapping ranges merged and "--" between.
class ContentSink : public Sink {
public:
    ContentSink(std::size_t before, std::size_t after) : before_(before), after_(after) {}
    bool match(const std::string& file, std::size_t line, const char* text, std::size_t size) override;
    bool finish(const std::string& file, std::size_t matches, FileSource& source) override;

private:
    bool with_context() const { return before_ > 0 || after_ > 0; }
    void emit_context(const std::string& file, FileSource& source);

    std::size_t before_, after_;
    std::vector<std::size_t> match_lines_;  // context mode: numbers of the matching lines
    std::vector<std::pair<std::size_t, std::size_t>> ranges_;
};

}  // namespace quorvel::search
