#pragma once
// Calls into the host interpreter, made in one place. Every call runs with the
// interpreter lock held by the caller; modules are imported when used, not cached.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::host {

namespace py = pybind11;

// The module, imported now (not cached).
py::module_ import(const char* name);

// The text of a Python exception as error results embed it: type name, ": ",
// message, and after a blank line "At:" with one line per traceback frame.
std::string error_text(const py::error_already_set& e);

// A KeyboardInterrupt (or SystemExit) is not a tool failure: put it back as the
// pending Python error and unwind with quorvel::Interrupted. Any other error returns.
void rethrow_if_interrupt(py::error_already_set& e);

// The UTF-8 bytes of a str (subclasses included). A str that cannot be encoded
// (a lone surrogate) raises the interpreter's UnicodeEncodeError.
std::string utf8(py::handle s);

// A str's own UTF-8 text, or the UTF-8 text of str(obj) for anything else.
std::string text_of(py::handle obj);

// A strong reference to a Python object, held by code that knows nothing of Python.
// The reference is released with the lock held, and only while the interpreter lives.
std::shared_ptr<void> hold(py::object obj);
// The object behind a reference made by hold(); None for an empty one.
py::object held(const std::shared_ptr<void>& ref);
// ---- Web access (WebFetch, WebSearch) ----

// Runs fn(). A Python exception raised in it is returned as its error_text(); an
// interrupt unwinds as quorvel::Interrupted; native errors pass through untouched.
// An empty optional means fn finished normally.
template <class F>
std::optional<std::string> python_failure(F&& fn) {
    try {
        std::forward<F>(fn)();
        return std::nullopt;
    } catch (py::error_already_set& e) {
        rethrow_if_interrupt(e);
        return error_text(e);
    }
}

// os.environ.get(name): nullopt when the variable is unset.
std::optional<std::string> environ_get(const char* name);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// urllib.request.Request(url), then add_header(name, value) for each header in order.
py::object http_request(const py::module_& urllib_request, const std::string& url, const HeaderList& headers);

// urllib.request.urlopen(target, None, timeout_seconds) and read() of the whole body.
// target is a URL (str) or a Request. HTTP error statuses, network failures and the
// time-out raise as the opener raises them.
struct UrlopenResult {
    py::object response;
    py::object body;  // whatever read() returned: bytes from the opener
};
UrlopenResult urlopen_read(const py::module_& urllib_request, py::handle target, int timeout_seconds);

// A GET through urllib whose whole exchange (connect, head, body) ends by `seconds`:
// at the deadline the connections are shut, whatever phase they are in. The body is
// read no further than `max_bytes`; `cut` tells that more was there, `timed_out`
// that the deadline came first (a raised error is then the deadline's doing).
struct BoundedFetch {
    UrlopenResult result;
    bool cut = false;
    bool timed_out = false;
};
void fetch_bounded(const std::string& url, double seconds, std::size_t max_bytes, BoundedFetch& out);

// str(response.headers.get(name, "")) as UTF-8.
std::string response_header(const UrlopenResult& r, const char* name);

// body.decode("utf-8", "replace"): invalid sequences become U+FFFD.
py::object decode_utf8_replace(py::handle body);

// ---- MCP over HTTP ----

// A Python failure, carried as its error_text(). (A KeyboardInterrupt never becomes
// one: it unwinds as quorvel::Interrupted.)
struct PythonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The response of one HTTP exchange; closed when destroyed. A kept connection (one
// with a busy flag) is closed with it only when the body was not read to its end;
// any other connection is closed with it. Every operation throws PythonError for a
// Python failure.
class HttpResponse {
public:
    HttpResponse(py::object response, py::object connection, std::shared_ptr<bool> busy)
        : response_(std::move(response)), connection_(std::move(connection)), busy_(std::move(busy)) {
        if (busy_) *busy_ = true;
    }
    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    // A response header, empty when absent.
    std::string header(const char* name) const;
    // The next bytes of the body as soon as they arrive; empty at its end.
    std::string read_some();

private:
    py::object response_;
    py::object connection_;        // None when urllib made the exchange
    std::shared_ptr<bool> busy_;   // set while this response holds the kept connection
};

// How urllib.request reaches a URL: its scheme, its host as the URL gives it ("name",
// "name:port"), the selector (path and query), the User-Agent it sends, and whether a
// proxy from the environment stands between.
struct UrlRoute {
    std::string scheme, host, selector, user_agent;
    bool proxied = false;
};
UrlRoute route_url(const std::string& url);

// POSTs to one URL, as urllib.request.urlopen(Request(url, body, headers), None, timeout)
// does, but keeps the connection open between requests when the server allows it.
// URLs that are not http or https, and requests that go through a proxy, are made by
// urlopen itself. Failures throw PythonError with urllib's texts: "HTTPError: HTTP
// Error 404: Not Found" for a status outside 2xx, "URLError: <urlopen error ...>" when
// the request cannot be sent, the exception itself while the response is read.
class HttpClient {
public:
    HttpClient(std::string url, UrlRoute route, double timeout)
        : url_(std::move(url)), route_(std::move(route)), timeout_(timeout) {}
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse post(const std::string& body, const HeaderList& headers);

private:
    HttpResponse post_direct(const std::string& body, const HeaderList& headers);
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
