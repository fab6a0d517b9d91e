#include "module/socket_deadline.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "module/host.hpp"
#include "sys/clock.hpp"

namespace quorvel::host {

struct SocketDeadline::State {
    std::atomic<bool> done{false}, expired{false};
    std::atomic<int> response_fd{-1};
    py::list connections;
    py::list sockets;  // made on the watching thread (watch_new_sockets)
    double deadline = 0;
};

namespace {

// The exchange whose new sockets this thread reports, if any.
thread_local std::weak_ptr<SocketDeadline::State> watching;

// The interpreter reports every socket it makes (the plain one, then the TLS one that
// takes over its descriptor) as the audit event "socket.__new__", on the thread that
// makes it. Kept for the deadline, the objects tell at expiry whether they are still
// open (fileno() is -1 once closed), so no reused descriptor number is shut.
int on_audit_event(const char* event, PyObject* args, void*) {
    if (watching.expired() || std::strcmp(event, "socket.__new__") != 0) return 0;
    auto state = watching.lock();
    if (!state || state->done.load() || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    if (PyList_Append(state->sockets.ptr(), PyTuple_GET_ITEM(args, 0)) < 0) PyErr_Clear();
    return 0;
}

}  // namespace

SocketDeadline::SocketDeadline(double seconds) : state_(std::make_shared<State>()) {
    state_->deadline = sys::monotonic_now() + seconds;
    // The timer shuts the sockets by descriptor while holding the interpreter, so that
    // none of them can be closed (and its number reused) in between.
    timer_ = import("threading").attr("Timer")(seconds, py::cpp_function([state = state_] {
        if (state->done.load()) return;
        state->expired.store(true);
        for (py::handle connection : state->connections) {
            try {
                py::object sock = connection.attr("sock");
                int fd = sock.is_none() ? -1 : sock.attr("fileno")().cast<int>();
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            } catch (py::error_already_set&) {
            }
        }
        if (int fd = state->response_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        for (py::handle sock : state->sockets) {
            try {
                int fd = sock.attr("fileno")().cast<int>();
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            } catch (py::error_already_set&) {
            }
        }
    }));
    timer_.attr("daemon") = true;
    timer_.attr("start")();
}

SocketDeadline::~SocketDeadline() {
    if (!Py_IsInitialized()) {
        timer_.release();
        return;
    }
    py::error_scope pending;  // an interrupt may be unwinding through here
    finish();
}

double SocketDeadline::left() const { return std::max(0.001, state_->deadline - sys::monotonic_now()); }

py::object SocketDeadline::connection_class(py::object cls) {
    return py::cpp_function([state = state_, cls](py::args a, py::kwargs kw) {
        double seconds = std::max(0.001, state->deadline - sys::monotonic_now());
        if (kw.contains("timeout") && !kw["timeout"].is_none()) seconds = std::min(seconds, kw["timeout"].cast<double>());
        kw["timeout"] = seconds;
        py::object connection = cls(*a, **kw);
        state->connections.append(connection);
        return connection;
    });
}

namespace {

// One HTTPS context for the process, as urlopen's own opener keeps one: making one
// loads the CA certificates, which costs far more than the rest of a local fetch.
py::object https_context(const py::module_& request) {
    static PyObject* context = nullptr;  // kept to the end: it must not outlive the interpreter's teardown
    if (!context) context = py::object(request.attr("HTTPSHandler")().attr("_context")).release().ptr();
    return py::reinterpret_borrow<py::object>(context);
}

}  // namespace

py::object SocketDeadline::opener() {
    py::module_ request = import("urllib.request");
    py::module_ client = import("http.client");
    py::object context = https_context(request);
    py::object plain_http = request.attr("HTTPHandler")();
    py::object plain_https = request.attr("HTTPSHandler")(py::arg("context") = context);
    py::object http_handler = request.attr("HTTPHandler")();
    py::object https_handler = request.attr("HTTPSHandler")(py::arg("context") = context);
    http_handler.attr("http_open") =
        py::cpp_function([plain_http, f = connection_class(client.attr("HTTPConnection"))](py::object req) {
            return plain_http.attr("do_open")(f, req);
        });
    https_handler.attr("https_open") =
        py::cpp_function([plain_https, f = connection_class(client.attr("HTTPSConnection"))](py::object req) {
            return plain_https.attr("do_open")(f, req, py::arg("context") = plain_https.attr("_context"));
        });
    return request.attr("build_opener")(http_handler, https_handler);
}

void SocketDeadline::watch(py::handle connection) { state_->connections.append(connection); }

void SocketDeadline::watch_socket_of(py::handle response) {
    try {
        state_->response_fd.store(response.attr("fileno")().cast<int>());
    } catch (py::error_already_set&) {
    }
}

void SocketDeadline::watch_new_sockets() {
    // Once per process: an audit hook cannot be taken back, and costs a thread-local
    // look per event while no exchange is watched.
    static const bool installed = PySys_AddAuditHook(&on_audit_event, nullptr) == 0;
    if (!installed) PyErr_Clear();
    watching = state_;
}

bool SocketDeadline::expired() const { return state_->expired.load(); }

void SocketDeadline::finish() {
    state_->done.store(true);
    if (watching.lock() == state_) watching.reset();
    try {
        timer_.attr("cancel")();
    } catch (py::error_already_set&) {
    }
}

}  // namespace quorvel::host
