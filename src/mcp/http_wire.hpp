#pragma once
// Plain-http POST exchanges made natively, on a connection kept between requests.
// Failures are thrown as std::runtime_error with the texts the interpreter's urllib
// gives for them ("HTTPError: HTTP Error 404: Not Found", "URLError: <urlopen error
// [Errno 111] Connection refused>", "TimeoutError: timed out", ...). The time-out bounds
// each request as a whole (connect, send, head, body), and every wait checks for Ctrl-C.
#include <memory>
#include <string>

#include "engine/host.hpp"

namespace quorvel {

struct WireConnection;

class WireClient {
public:
    // host: "name", "name:port" or "[v6]:port", as it appears in the URL.
    WireClient(std::string host, std::string selector, std::string user_agent, double timeout);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    std::unique_ptr<HttpReply> post(const std::string& body, const HeaderList& headers);

private:
    std::string host_, selector_, user_agent_;
    double timeout_;
    std::shared_ptr<WireConnection> kept_;  // reused while it is idle and open
};

}  // namespace quorvel
