// The pure pieces, tested without the interpreter.
#include <string>
#include <vector>

#include "check.hpp"
#include "engine/args.hpp"
#include "engine/utf8.hpp"
#include "mcp/event_stream.hpp"
#include "tools/glob_pattern.hpp"
#include "tools/literal.hpp"

using namespace quorvel;

namespace {

// One parser takes all the pieces, so a line or event may begin in one and end in another. The
// call to finish comes last because input may stop without the blank line that closes an event.
std::vector<std::string> events_of(const std::vector<std::string>& pieces) {
    EventStreamParser parser;
    std::vector<std::string> events;
    for (const auto& p : pieces) parser.feed(p, events);
    parser.finish(events);
    return events;
}

// The matcher gets both the whole relative path and the part after its last slash: "d/a.py" also
// passes "a.py", while a path without a slash passes itself twice. A glob that does not compile
// gives false, just like one that does not match.
bool glob_matches(const char* glob, const char* relative) {
    GlobMatcher m;
    if (!m.compile(glob)) return false;
    std::string_view rel(relative);
    std::size_t slash = rel.rfind('/');
    return m.matches(rel, slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

}  // namespace

CASE(event_stream_joins_data_lines_of_one_event) {
    CHECK_EQ(events_of({"data: a\ndata: b\n\n"}), (std::vector<std::string>{"a\nb"}));
}

CASE(event_stream_pieces_split_anywhere) {
    // A byte-order mark, a CRLF and an event split across every byte boundary.
    std::string body = "\xEF\xBB\xBF: comment\r\nevent: x\r\ndata: {\"id\":1}\r\n\r\ndata:last";
    std::vector<std::string> pieces;
    for (char c : body) pieces.emplace_back(1, c);
    // "last" has no line end or blank line after it, so it depends on finish.
    CHECK_EQ(events_of(pieces), (std::vector<std::string>{"{\"id\":1}", "last"}));
    CHECK_EQ(events_of({body}), events_of(pieces));
}

CASE(event_stream_lone_cr_ends_a_line) {
    // The second "\r" is an empty line and closes the event holding "a".
    CHECK_EQ(events_of({"data: a\r", "\r", "data: b\n\n"}), (std::vector<std::string>{"a", "b"}));
}

CASE(event_stream_keeps_the_last_id_and_retry) {
    // What resuming a stream needs: the last id given (even on an event without data), the
    // last valid retry; a retry that is no number is passed over.
    EventStreamParser parser;
    std::vector<std::string> events;
    parser.feed("id: 7\nretry: 500\ndata: a\n\nid: prime\ndata:\n\nretry: soon\n\n", events);
    CHECK_EQ(parser.last_event_id(), std::string("prime"));
    CHECK_EQ(parser.retry_ms(), 500L);
    EventStreamParser resumed;
    resumed.resume_from(parser.last_event_id(), parser.retry_ms());
    // This event carries no id, so the resumed one must survive it.
    resumed.feed("data: b\n\n", events);
    CHECK_EQ(resumed.last_event_id(), std::string("prime"));
}

CASE(glob_translation) {
    CHECK(glob_matches("*.py", "a.py"));
    CHECK(glob_matches("*.py", "d/a.py"));  // the file name alone matches too
    // A star does not cross a slash, and the bare name "a.py" cannot satisfy a glob that has a
    // directory in it.
    CHECK(!glob_matches("d/*.py", "d/e/a.py"));
    CHECK(glob_matches("d/**/a.py", "d/e/f/a.py"));
    CHECK(glob_matches("**/a.py", "a.py"));
    CHECK(glob_matches("*.{py,rs}", "x.rs"));
    CHECK(glob_matches("?.txt", "a.txt"));
    CHECK(!glob_matches("?.txt", "ab.txt"));
    CHECK(glob_matches("[ab].txt", "[ab].txt"));  // brackets are literal
    CHECK(glob_matches("*.PY", "a.py"));          // ASCII case ignored
    CHECK(!glob_to_regex("a.b").empty());
}

CASE(utf8_repair_and_cut) {
    CHECK_EQ(repair_utf8("ok"), std::string("ok"));
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    CHECK_EQ(repair_utf8("a\xFF" "b"), std::string("a\xEF\xBF\xBD" "b"));
    // A truncated three-byte sequence is one maximal ill-formed subsequence.
    CHECK_EQ(repair_utf8("\xE2\x82"), std::string("\xEF\xBF\xBD"));
    // \xC3 opens a two-byte sequence whose second byte is absent, so only "ab" counts.
    CHECK_EQ(utf8_valid_prefix("ab\xC3"), std::size_t{2});
    // The two-byte character fills bytes 1 and 2. A limit of 2 would cut it in half, so the head
    // stops after "a"; a limit of 3 takes it whole.
    CHECK_EQ(utf8_head("a\xC3\xA9" "b", 2), std::string_view("a"));
    CHECK_EQ(utf8_head("a\xC3\xA9" "b", 3), std::string_view("a\xC3\xA9"));
    CHECK_EQ(utf8_error_text("ab\xFF"), std::string("'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"));
    CHECK(utf8_error_text("fine").empty());
}

CASE(literal_extraction) {
    CHECK_EQ(required_literal("hello").text, std::string("hello"));
    CHECK(required_literal("hello").whole);
    CHECK(!required_literal("foo|bar").whole);
    CHECK(required_literal("foo|bar").text.empty());  // top-level alternation: nothing proven
    CHECK_EQ(required_literal("(?i)abc").text, std::string());
    std::string lit = required_literal("log.*Error").text;
    // Every match contains both words, so either is a valid answer and the test does not fix the
    // choice.
    CHECK(lit == "Error" || lit == "log");
    CHECK(!required_literal("log.*Error").whole);
    LiteralFinder finder("needle", true);
    std::string hay = "hay NEEDLE hay";
    // "hay " is four bytes long, so the match starts at offset 4 despite the different case.
    CHECK(finder.find(hay.data(), hay.data() + hay.size()) == hay.data() + 4);
    CHECK_EQ(count_newlines("a\nb\n\nc", 6), std::size_t{3});
}

CASE(argument_reader) {
    json input = {{"s", "text"}, {"i", 7}, {"f", 1e300}, {"b", true}, {"n", nullptr}};
    CHECK_EQ(args::required_string(input, "s"), std::string("text"));
    CHECK_EQ(args::optional_int(input, "i", 0), 7);
    CHECK_EQ(args::optional_int(input, "f", 0), 2147483647);  // floats saturate
    CHECK_EQ(args::optional_int(input, "missing", 42), 42);
    CHECK(args::optional_bool(input, "b", false));
    // A key that is present but null counts as absent.
    CHECK(!args::has(input, "n"));
    CHECK_THROWS(args::required_string(input, "missing"));
    // An integer is rejected, not converted to text.
    CHECK_THROWS(args::required_string(input, "i"));
    // The default covers a missing key only; input that is an array throws.
    CHECK_THROWS(args::optional_int(json::array(), "i", 0));
}
