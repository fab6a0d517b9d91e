#pragma once
// POSTs through the interpreter's http.client and urllib: the https and proxy side of
// the MCP HTTP transport.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "engine/host.hpp"
#include "module/socket_deadline.hpp"

namespace quorvel::host {

namespace py = pybind11;

// The response of one HTTP exchange; closed when destroyed. A kept connection (one
// with a busy flag) is closed with it only when the body was not read to its end;
// any other connection is closed with it. Every operation throws HostError for a
// Python failure. The exchange's deadline, once past, shuts its socket and fails the read
// with "TimeoutError: timed out".
class HttpResponse final : public HttpReply {
public:
    HttpResponse(py::object response, py::object connection, std::shared_ptr<bool> busy,
                 std::unique_ptr<SocketDeadline> deadline)
        : response_(std::move(response)), connection_(std::move(connection)), busy_(std::move(busy)),
          deadline_(std::move(deadline)) {
        if (busy_) *busy_ = true;
    }
    ~HttpResponse() override;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    std::string header(std::string_view name) override;
    std::string read_some() override;

private:
    py::object response_;
    py::object connection_;        // None when urllib made the exchange
    std::shared_ptr<bool> busy_;   // set while this response holds the kept connection
    std::unique_ptr<SocketDeadline> deadline_;
};

UrlRoute route_url(const std::string& url);

// POSTs to one URL, as urllib.request.urlopen(Request(url, body, headers), None, timeout)
// does, but keeps the connection open between requests when the server allows it and
// connection_for() says so; otherwise urlopen itself makes the request. Failures throw
// HostError with urllib's texts: "HTTPError: HTTP Error 404: Not Found" for a status
// outside 2xx, "URLError: <urlopen error ...>" when the request cannot be sent, the
// exception itself while the response is read. The time-out bounds each request as a
// whole: connect, send, head (however many 100 Continue come first) and body.
class HttpClient final : public HttpPoster {
public:
    HttpClient(std::string url, UrlRoute route, double timeout)
        : url_(std::move(url)), route_(std::move(route)), timeout_(timeout) {}
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::unique_ptr<HttpReply> post(const std::string& body, const HeaderList& headers) override;

private:
    std::unique_ptr<HttpReply> post_direct(const std::string& body, const HeaderList& headers,
                                           std::unique_ptr<SocketDeadline> deadline);
    void drop_connection();

    std::string url_;
    UrlRoute route_;
    double timeout_;
    py::object connection_;   // the kept http.client connection, or empty
    // True while a response is being read from the kept connection: a request made
    // meanwhile (an answer to the server) takes a connection of its own.
    std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
};

}  // namespace quorvel::host
