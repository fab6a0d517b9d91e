#pragma once
// Plain-http POST exchanges made natively, on a connection kept between requests.
// Failures are thrown as std::runtime_error with the texts the interpreter's urllib
// gives for them ("HTTPError: HTTP Error 404: Not Found", "URLError: <urlopen error
// [Errno 111] Connection refused>", "TimeoutError: timed out", ...). The time-out bounds
// each request as a whole (connect, send, head, body), and every wait checks for Ctrl-C.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/host.hpp"

namespace quorvel {

// A response whose status is outside 2xx; what() is urllib's text for it.
struct HttpStatusError : std::runtime_error {
    HttpStatusError(int status, const std::string& text, std::string location, std::string challenge = {},
                    std::string body = {})
        : std::runtime_error(text),
          status(status),
          location(std::move(location)),
          challenge(std::move(challenge)),
          body(std::move(body)) {}
    int status;
    std::string location;   // the Location header, empty when absent
    std::string challenge;  // the WWW-Authenticate header, empty when absent
    std::string body;       // the start of the body, when it came with the head
};

// What both clients (this one and libcurl's, http_curl.hpp) share: header names compared
// in lower case, values trimmed of spaces, tabs and line ends, urllib's text for a request
// that could not be made ("URLError: <urlopen error REASON>").
std::string http_lower(std::string_view text);
std::string_view http_trim(std::string_view text);
std::string url_error(const std::string& reason);
// The value of header `name` among a response's (names kept in lower case); "" when absent.
std::string header_value(const HeaderList& headers, std::string_view name);

// The largest part of an error response's body kept for the caller.
inline constexpr std::size_t kErrorBodyBytes = 4096;

// Requests to the paths of one server (an origin), on connections kept between them.
class HttpLink {
public:
    virtual ~HttpLink() = default;
    // A body goes with POST only. The time-out bounds the exchange up to the head;
    // the reply's reads keep to it too unless extend_deadline moves it.
    virtual std::unique_ptr<HttpReply> send(const char* method, const std::string& selector, const std::string& body,
                                            const HeaderList& headers, double timeout) = 0;
};

struct WireConnection;

class WireClient final : public HttpLink {
public:
    // host: "name", "name:port" or "[v6]:port", as it appears in the URL.
    WireClient(std::string host, std::string selector, std::string user_agent, double timeout);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    std::unique_ptr<HttpReply> post(const std::string& body, const HeaderList& headers);
    // Any request to a path of the same server; a body goes with POST only.
    std::unique_ptr<HttpReply> send(const char* method, const std::string& selector, const std::string& body,
                                    const HeaderList& headers, double timeout) override;
    const std::string& selector() const { return selector_; }
    void set_selector(std::string selector) { selector_ = std::move(selector); }

private:
    std::string host_, selector_, user_agent_;
    double timeout_;
    std::shared_ptr<WireConnection> kept_;  // reused while it is idle and open
};

}  // namespace quorvel
