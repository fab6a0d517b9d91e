#pragma once
// Calls into the host interpreter's standard library, made in one place. Every call
// runs with the interpreter lock held by the caller; modules are imported when used.
#include <pybind11/pybind11.h>

#include <cstddef>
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

// A Python failure, carried as its error_text(). (A KeyboardInterrupt never becomes
// one: it unwinds as quorvel::Interrupted.)
struct PythonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The response of one HTTP exchange made through urllib.request; closed when destroyed.
// Every operation throws PythonError for a Python failure.
class HttpResponse {
public:
    explicit HttpResponse(py::object response) : response_(std::move(response)) {}
    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    // A response header, empty when absent.
    std::string header(const char* name) const;
    // Up to max bytes of the body, fewer only at its end.
    std::string read(std::size_t max);
    // The next bytes of the body as soon as they arrive; empty at its end.
    std::string read_some();

private:
    py::object response_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// POST body to url: urllib.request.urlopen(Request(url, body, headers), None, timeout).
// HTTP error statuses, network failures and the time-out throw PythonError.
HttpResponse http_post(const std::string& url, const std::string& body, const HttpHeaders& headers, double timeout);

}  // namespace quorvel::host
