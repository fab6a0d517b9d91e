#include "engine/host.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "engine/errors.hpp"

namespace quorvel::host {

py::module_ import(const char* name) { return py::module_::import(name); }

std::string error_text(const py::error_already_set& e) { return e.what(); }

void rethrow_if_interrupt(py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) {
        e.restore();
        throw Interrupted{};
    }
}

std::string utf8(py::handle s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

std::string text_of(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return utf8(obj);
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(s);
    return utf8(text);
}

namespace {
void release(void* p) {
    PyObject* obj = static_cast<PyObject*>(p);
    if (!obj || !Py_IsInitialized()) return;  // after shutdown the object is gone with the interpreter
    py::gil_scoped_acquire gil;
    Py_DECREF(obj);
}
}  // namespace

std::shared_ptr<void> hold(py::object obj) { return std::shared_ptr<void>(obj.release().ptr(), &release); }

py::object held(const std::shared_ptr<void>& ref) {
    if (!ref) return py::none();
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(ref.get()));
}

// ---- Web access (WebFetch, WebSearch) ----

std::optional<std::string> environ_get(const char* name) {
    py::object value = import("os").attr("environ").attr("get")(name);
    if (value.is_none()) return std::nullopt;
    return value.cast<std::string>();
}

py::object http_request(const py::module_& urllib_request, const std::string& url, const HeaderList& headers) {
    py::object request = urllib_request.attr("Request")(url);
    for (const auto& [name, value] : headers) request.attr("add_header")(name, value);
    return request;
}

UrlopenResult urlopen_read(const py::module_& urllib_request, py::handle target, int timeout_seconds) {
    UrlopenResult r;
    r.response = urllib_request.attr("urlopen")(target, py::none(), timeout_seconds);
    r.body = r.response.attr("read")();
    return r;
}

void fetch_bounded(const std::string& url, double seconds, std::size_t max_bytes, BoundedFetch& out) {
    py::module_ request = import("urllib.request");
    py::module_ client = import("http.client");
    py::object monotonic = import("time").attr("monotonic");
    const double deadline = monotonic().cast<double>() + seconds;
    py::list connections;
    struct Watch {
        std::atomic<bool> done{false}, timed_out{false};
        std::atomic<int> response_fd{-1};
    };
    auto watch = std::make_shared<Watch>();

    // Each connection urllib opens (redirects open more) is noted, and gets no more
    // time per socket operation than the whole fetch has left.
    auto noting = [&](py::object cls) {
        return py::cpp_function([connections, cls, monotonic, deadline](py::args a, py::kwargs kw) mutable {
            double left = std::max(0.001, deadline - monotonic().cast<double>());
            if (kw.contains("timeout") && !kw["timeout"].is_none())
                left = std::min(left, kw["timeout"].cast<double>());
            kw["timeout"] = left;
            py::object connection = cls(*a, **kw);
            connections.append(connection);
            return connection;
        });
    };
    py::object plain_http = request.attr("HTTPHandler")();
    py::object plain_https = request.attr("HTTPSHandler")();
    py::object http_handler = request.attr("HTTPHandler")();
    py::object https_handler = request.attr("HTTPSHandler")();
    http_handler.attr("http_open") =
        py::cpp_function([plain_http, f = noting(client.attr("HTTPConnection"))](py::object req) {
            return plain_http.attr("do_open")(f, req);
        });
    https_handler.attr("https_open") =
        py::cpp_function([plain_https, f = noting(client.attr("HTTPSConnection"))](py::object req) {
            return plain_https.attr("do_open")(f, req, py::arg("context") = plain_https.attr("_context"));
        });
    py::object opener = request.attr("build_opener")(http_handler, https_handler);

    // Shuts the sockets by descriptor while holding the interpreter, so that none of
    // them can be closed (and its number reused) in between.
    py::object timer = import("threading").attr("Timer")(seconds, py::cpp_function([connections, watch] {
        if (watch->done.load()) return;
        watch->timed_out.store(true);
        for (py::handle connection : connections) {
            try {
                py::object sock = connection.attr("sock");
                int fd = sock.is_none() ? -1 : sock.attr("fileno")().cast<int>();
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes any blocked read
            } catch (py::error_already_set&) {
            }
        }
        if (int fd = watch->response_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }));
    timer.attr("daemon") = true;
    timer.attr("start")();
    struct Cancel {
        py::object& timer;
        Watch& watch;
        ~Cancel() {
            watch.done.store(true);
            py::error_scope pending;
            try {
                timer.attr("cancel")();
            } catch (py::error_already_set&) {
            }
        }
    } cancel{timer, *watch};
    try {
        out.result.response = opener.attr("open")(py::str(url), py::none(), seconds);
        try {
            // urllib has let go of the connection's socket by now; the response holds it.
            watch->response_fd.store(out.result.response.attr("fileno")().cast<int>());
        } catch (py::error_already_set&) {
        }
        py::bytes body = out.result.response.attr("read")(max_bytes + 1);
        out.cut = static_cast<std::size_t>(py::len(body)) > max_bytes;
        out.result.body = out.cut ? py::object(body[py::slice(0, static_cast<Py_ssize_t>(max_bytes), 1)]) : body;
        watch->done.store(true);
        out.result.response.attr("close")();
    } catch (py::error_already_set& e) {
        rethrow_if_interrupt(e);
        out.timed_out = watch->timed_out.load();
        if (!out.timed_out) throw;
    }
    out.timed_out = watch->timed_out.load();
}

std::string response_header(const UrlopenResult& r, const char* name) {
    return py::str(r.response.attr("headers").attr("get")(name, "")).cast<std::string>();
}

py::object decode_utf8_replace(py::handle body) { return body.attr("decode")("utf-8", "replace"); }
namespace {

// Runs f; a Python failure becomes PythonError, a KeyboardInterrupt Interrupted.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        rethrow_if_interrupt(e);
        std::string text = error_text(e);
        // An HTTPError is also an open response: close it rather than leave the socket to the collector.
        if (py::hasattr(e.value(), "close")) {
            try {
                e.value().attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        throw PythonError(text);
    }
}

}  // namespace

HttpResponse::~HttpResponse() {
    if (!Py_IsInitialized()) {
        response_.release();
        connection_.release();
        return;
    }
    py::error_scope pending;  // an interrupt may be unwinding through here
    try {
        // A kept connection whose response was not read to its end is unusable.
        bool keep = busy_ && response_.attr("isclosed")().cast<bool>();
        if (busy_) *busy_ = false;
        if (!connection_.is_none() && !keep) connection_.attr("close")();
        response_.attr("close")();
    } catch (py::error_already_set&) {
    }
}

std::string HttpResponse::header(const char* name) const {
    return guarded([&] {
        py::object value = response_.attr("headers").attr("get")(name);
        return value.is_none() ? std::string() : py::cast<std::string>(py::str(value));
    });
}

std::string HttpResponse::read_some() {
    return guarded([&] { return py::cast<std::string>(response_.attr("read1")(65536)); });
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

HttpResponse HttpClient::post(const std::string& body, const HeaderList& headers) {
    bool direct = (route_.scheme == "http" || route_.scheme == "https") && !route_.proxied;
    if (direct) return post_direct(body, headers);
    py::module_ request = import("urllib.request");
    return HttpResponse(guarded([&] {
                            py::dict head;
                            for (const auto& [name, value] : headers) head[py::str(name)] = py::str(value);
                            py::object req = request.attr("Request")(py::str(url_), py::bytes(body), head);
                            return request.attr("urlopen")(req, py::none(), timeout_);
                        }),
                        py::none(), nullptr);
}

HttpResponse HttpClient::post_direct(const std::string& body, const HeaderList& headers) {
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
            // urllib reports a request that cannot be sent as a URLError.
            py::object wrapped = import("urllib.error").attr("URLError")(e.value());
            discard();
            throw PythonError("URLError: " + py::cast<std::string>(py::str(wrapped)));
        }
        response = connection.attr("getresponse")();
        int status = response.attr("status").cast<int>();
        if (status < 200 || status >= 300) {
            std::string text = "HTTPError: HTTP Error " + std::to_string(status) + ": " +
                               py::cast<std::string>(py::str(response.attr("reason")));
            response.attr("close")();
            discard();
            throw PythonError(text);
        }
    } catch (py::error_already_set& e) {
        discard();
        rethrow_if_interrupt(e);
        throw PythonError(error_text(e));
    }
    return HttpResponse(std::move(response), connection, kept ? busy_ : nullptr);
}

}  // namespace quorvel::host
