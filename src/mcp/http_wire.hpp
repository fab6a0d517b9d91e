#pragma once
// Plain-http POST exchanges made natively, on a connection kept between requests.
// Failures are thrown as std::runtime_error with the texts the interpreter's urllib
// gives for them ("HTTPError: HTTP Error 404: Not Found", "URLError: <urlopen error
// [Errno 111] Connection refused>", "TimeoutError: timed out", ...). Every wait is
// bounded by the time-out and checks for Ctrl-C.
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/host.hpp"

namespace quorvel {

// A response whose status is outside 2xx; what() is urllib's text for it.
struct HttpStatusError : std::runtime_error {
    HttpStatusError(int status, const std::string& text, std::string location)
        : std::runtime_error(text), status(status), location(std::move(location)) {}
    int status;
    std::string location;  // the Location header, empty when absent
};

struct WireConnection;

class WireClient {
public:
    // host: "name", "name:port" or "[v6]:port", as it appears in the URL.
    WireClient(std::string host, std::string selector, std::string user_agent, double timeout);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    std::unique_ptr<HttpReply> post(const std::string& body, const HeaderList& headers);
    // Any request to a path of the same server; a body goes with POST only.
    std::unique_ptr<HttpReply> send(const char* method, const std::string& selector, const std::string& body,
                                    const HeaderList& headers, double timeout);
    const std::string& selector() const { return selector_; }
    void set_selector(std::string selector) { selector_ = std::move(selector); }

private:
    std::string host_, selector_, user_agent_;
    double timeout_;
    std::shared_ptr<WireConnection> kept_;  // reused while it is idle and open
};

}  // namespace quorvel
