#pragma once
// What the core asks of the host interpreter, and nothing of how: the module installs
// the implementation when it is imported. Every call is made with the interpreter lock
// held. A failure inside the interpreter throws HostError; an interrupt unwinds as
// quorvel::Interrupted; other errors (a value of the wrong type) pass through as they are.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// A failure inside the interpreter, carried as the text error results embed: type name,
// ": ", message, and after a blank line "At:" with one line per traceback frame.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP response being read, however the exchange was made.
class HttpReply {
public:
    virtual ~HttpReply() = default;
    // A response header (name compared without case), empty when absent.
    virtual std::string header(std::string_view name) = 0;
    // The next bytes of the body as soon as they arrive; empty at its end.
    virtual std::string read_some() = 0;
    // Reads the rest of the body if it is already arriving, so that the connection can
    // be kept; gives up at once when nothing more is there.
    virtual void finish_if_ready() {}
    // Moves the point (on the monotonic clock) past which reads give up. A long-lived
    // event stream sets it for each wait, as one request's deadline would cut it short.
    virtual void extend_deadline(double) {}
};

// How the interpreter's urllib reaches a URL: its scheme, its host as the URL gives it
// ("name", "name:port"), the selector (path and query), the User-Agent it sends, and
// whether a proxy from the environment stands between.
struct UrlRoute {
    std::string scheme, host, selector, user_agent;
    bool proxied = false;
};

// The one connection policy for the MCP transport: plain http straight to the server
// goes over the hand-written client (the quickest), everything else over libcurl (TLS,
// proxies).
enum class Connection { Native, Curl };
inline Connection connection_for(const UrlRoute& route) {
    return route.scheme == "http" && !route.proxied ? Connection::Native : Connection::Curl;
}

// A page WebFetch read: its Content-Type header and its body decoded as UTF-8, invalid
// sequences replaced. `cut` tells that the body went on past the bytes read,
// `timed_out` that the deadline came first (nothing else is then set).
struct WebPage {
    std::string content_type;
    std::string text;
    bool cut = false;
    bool timed_out = false;
};

struct SearchHit {
    std::string title, url, summary;
};

class Host {
public:
    virtual ~Host() = default;

    virtual UrlRoute route_url(const std::string& url) = 0;

    // os.environ.get(name): nullopt when the variable is unset.
    virtual std::optional<std::string> environ_get(const char* name) = 0;
    // GET url by urllib's opener, the whole exchange (connect, head, body) ended by
    // `seconds`, and the body read no further than `max_bytes`.
    virtual WebPage fetch_page(const std::string& url, double seconds, std::size_t max_bytes) = 0;
    // Text whose tags are already gone: entities decoded, white space collapsed, the ends
    // trimmed.
    virtual std::string unescape_html(const std::string& text) = 0;
    // The results of one Brave API query, at most `limit`.
    virtual std::vector<SearchHit> brave_search(const std::string& base_url, const std::string& query, int limit,
                                                const HeaderList& headers, int timeout_seconds) = 0;
    // The results of one DuckDuckGo HTML query, at most `limit`, tags stripped.
    virtual std::vector<SearchHit> duckduckgo_search(const std::string& base_url, const std::string& query, int limit,
                                                     const HeaderList& headers, int timeout_seconds) = 0;
};

// The installed host; std::logic_error when the module installed none.
Host& current_host();
void install_host(Host* host);

}  // namespace quorvel
