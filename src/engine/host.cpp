#include "engine/host.hpp"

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
    py::error_scope pending;  // an interrupt may be unwinding through here
    try {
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

std::string HttpResponse::read(std::size_t max) {
    return guarded([&] { return py::cast<std::string>(response_.attr("read")(max)); });
}

std::string HttpResponse::read_some() {
    return guarded([&] { return py::cast<std::string>(response_.attr("read1")(65536)); });
}

HttpResponse http_post(const std::string& url, const std::string& body, const HttpHeaders& headers, double timeout) {
    py::module_ request = import("urllib.request");
    return HttpResponse(guarded([&] {
        py::dict head;
        for (const auto& [name, value] : headers) head[py::str(name)] = py::str(value);
        py::object req = request.attr("Request")(py::str(url), py::bytes(body), head);
        return request.attr("urlopen")(req, py::none(), timeout);
    }));
}

}  // namespace quorvel::host
