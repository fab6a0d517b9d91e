#include "module/http_client.hpp"

#include <poll.h>

#include "engine/errors.hpp"
#include "module/host.hpp"

namespace quorvel::host {

namespace {

// Runs f; a Python failure becomes HostError, a KeyboardInterrupt Interrupted.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    return as_host_error(std::forward<F>(f), [](py::error_already_set& e) {
        // An HTTPError is also an open response: close it rather than leave the socket to the collector.
        if (!py::hasattr(e.value(), "close")) return;
        try {
            e.value().attr("close")();
        } catch (py::error_already_set&) {
        }
    });
}

[[noreturn]] void timed_out() { throw HostError("TimeoutError: timed out"); }

}  // namespace

HttpResponse::~HttpResponse() {
    if (!Py_IsInitialized()) {
        response_.release();
        connection_.release();
        return;
    }
    py::error_scope pending;  // an interrupt may be unwinding through here
    if (deadline_) deadline_->finish();  // before the socket can close and its number be reused
    try {
        // A kept connection whose response was not read to its end is unusable.
        bool keep = busy_ && response_.attr("isclosed")().cast<bool>();
        if (busy_) *busy_ = false;
        if (!connection_.is_none() && !keep) connection_.attr("close")();
        response_.attr("close")();
    } catch (py::error_already_set&) {
    }
}

std::string HttpResponse::header(std::string_view name) {
    return guarded([&] {
        py::object value = response_.attr("headers").attr("get")(py::str(name.data(), name.size()));
        return value.is_none() ? std::string() : py::cast<std::string>(py::str(value));
    });
}

std::string HttpResponse::read_some() {
    std::string chunk;
    try {
        chunk = guarded([&] { return py::cast<std::string>(response_.attr("read1")(65536)); });
    } catch (const HostError&) {
        if (deadline_ && deadline_->expired()) timed_out();
        throw;
    }
    if (deadline_ && deadline_->expired()) timed_out();  // a shut socket reads as the end
    if (deadline_ && response_.attr("isclosed")().cast<bool>()) deadline_->finish();
    return chunk;
}

HttpClient::~HttpClient() {
    if (!Py_IsInitialized()) {
        connection_.release();
        return;
    }
    py::error_scope pending;
    drop_connection();
}

void HttpClient::drop_connection() {
    if (!connection_) return;
    try {
        connection_.attr("close")();
    } catch (py::error_already_set&) {
    }
    connection_ = py::object();
}

UrlRoute route_url(const std::string& url) {
    py::module_ request = import("urllib.request");
    return guarded([&] {
        UrlRoute route;
        py::object parsed = request.attr("Request")(py::str(url));
        route.scheme = py::cast<std::string>(parsed.attr("type"));
        route.host = py::cast<std::string>(parsed.attr("host"));
        route.selector = py::cast<std::string>(parsed.attr("selector"));
        route.user_agent = "Python-urllib/" + py::cast<std::string>(request.attr("__version__"));
        py::object proxy = request.attr("getproxies")().attr("get")(route.scheme);
        route.proxied = !proxy.is_none() && !request.attr("proxy_bypass")(py::str(route.host)).cast<bool>();
        return route;
    });
}

std::unique_ptr<HttpReply> HttpClient::post(const std::string& body, const HeaderList& headers) {
    auto deadline = std::make_unique<SocketDeadline>(timeout_);
    if (connection_for(route_) != Connection::Opener) return post_direct(body, headers, std::move(deadline));
    py::module_ request = import("urllib.request");
    py::object response;
    try {
        response = guarded([&] {
            py::dict head;
            for (const auto& [name, value] : headers) head[py::str(name)] = py::str(value);
            py::object req = request.attr("Request")(py::str(url_), py::bytes(body), head);
            return deadline->opener().attr("open")(req, py::none(), timeout_);
        });
    } catch (const HostError&) {
        if (deadline->expired()) timed_out();
        throw;
    }
    deadline->watch_socket_of(response);  // urllib has let go of the connection's socket by now
    return std::make_unique<HttpResponse>(std::move(response), py::none(), nullptr, std::move(deadline));
}

std::unique_ptr<HttpReply> HttpClient::post_direct(const std::string& body, const HeaderList& headers,
                                                   std::unique_ptr<SocketDeadline> deadline) {
    py::module_ client = import("http.client");
    bool kept = !*busy_;
    py::object own;  // a connection for this exchange alone, while the kept one is busy
    py::object& connection = kept ? connection_ : own;
    auto discard = [&] {
        if (kept) {
            drop_connection();
        } else if (own) {
            try {
                own.attr("close")();
            } catch (py::error_already_set&) {
            }
        }
    };
    // A kept connection that has become readable while idle was closed by the server.
    if (kept && connection_) {
        try {
            py::object sock = connection_.attr("sock");
            if (!sock.is_none()) {
                pollfd p{sock.attr("fileno")().cast<int>(), POLLIN, 0};
                if (poll(&p, 1, 0) != 0) drop_connection();
            }
        } catch (py::error_already_set&) {
            drop_connection();
        }
    }
    if (!connection) {
        connection = guarded([&] {
            const char* kind = route_.scheme == "https" ? "HTTPSConnection" : "HTTPConnection";
            return client.attr(kind)(py::str(route_.host), py::arg("timeout") = timeout_);
        });
    }
    deadline->watch(connection);

    py::dict head;
    py::object response;
    try {
        // The request goes out as urllib would send it.
        head["User-Agent"] = py::str(route_.user_agent);
        for (const auto& [name, value] : headers) head[py::str(name)] = py::str(value);
        try {
            connection.attr("request")("POST", py::str(route_.selector), py::bytes(body), head);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            rethrow_if_interrupt(e);
            if (deadline->expired()) {
                discard();
                throw HostError("URLError: <urlopen error timed out>");
            }
            // urllib reports a request that cannot be sent as a URLError.
            py::object wrapped = import("urllib.error").attr("URLError")(e.value());
            discard();
            throw HostError("URLError: " + py::cast<std::string>(py::str(wrapped)));
        }
        response = connection.attr("getresponse")();
        deadline->watch_socket_of(response);  // a response that closes its connection takes the socket along
        int status = response.attr("status").cast<int>();
        if (status < 200 || status >= 300) {
            std::string text = "HTTPError: HTTP Error " + std::to_string(status) + ": " +
                               py::cast<std::string>(py::str(response.attr("reason")));
            response.attr("close")();
            discard();
            throw HostError(text);
        }
    } catch (py::error_already_set& e) {
        discard();
        rethrow_if_interrupt(e);
        if (deadline->expired()) timed_out();
        throw HostError(error_text(e));
    }
    return std::make_unique<HttpResponse>(std::move(response), connection, kept ? busy_ : nullptr, std::move(deadline));
}

}  // namespace quorvel::host
