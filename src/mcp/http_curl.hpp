#pragma once
// HTTP and HTTPS exchanges on libcurl: TLS, proxies from the environment (http_proxy,
// https_proxy, no_proxy as curl reads them), bodies streamed as they arrive. Redirects
// are the caller's: a 3xx comes back as HttpStatusError with its Location.
// Failures are thrown with the same texts as the plain-http client's (http_wire.hpp):
// HttpStatusError for a status outside 2xx, "URLError: <urlopen error ...>" when the
// exchange cannot be made, "TimeoutError: timed out" at the deadline. Waits go in short
// slices that check for Ctrl-C and let go of the interpreter lock; no signals are used.
#include <memory>
#include <string>

#include "mcp/http_wire.hpp"

namespace quorvel {

struct CurlMulti;

class CurlClient final : public HttpLink {
public:
    // origin: "https://name:port" (no path); only http and https are spoken.
    CurlClient(std::string origin, std::string user_agent);
    ~CurlClient() override;
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    std::unique_ptr<HttpReply> send(const char* method, const std::string& selector, const std::string& body,
                                    const HeaderList& headers, double timeout) override;

private:
    std::string origin_, user_agent_;
    std::shared_ptr<CurlMulti> multi_;  // its connections are kept between requests
};

}  // namespace quorvel
