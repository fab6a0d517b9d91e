#include "module/socket_deadline.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "module/host.hpp"
#include "sys/clock.hpp"

namespace quorvel::host {

struct SocketDeadline::State {
    std::atomic<bool> done{false}, expired{false};
    std::atomic<int> response_fd{-1};
    py::list connections;
    double deadline = 0;
};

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
    return py::cpp_function([this, cls](py::args a, py::kwargs kw) {
        double seconds = left();
        if (kw.contains("timeout") && !kw["timeout"].is_none()) seconds = std::min(seconds, kw["timeout"].cast<double>());
        kw["timeout"] = seconds;
        py::object connection = cls(*a, **kw);
        watch(connection);
        return connection;
    });
}

void SocketDeadline::watch(py::handle connection) { state_->connections.append(connection); }

void SocketDeadline::watch_socket_of(py::handle response) {
    try {
        state_->response_fd.store(response.attr("fileno")().cast<int>());
    } catch (py::error_already_set&) {
    }
}

bool SocketDeadline::expired() const { return state_->expired.load(); }

void SocketDeadline::finish() {
    state_->done.store(true);
    try {
        timer_.attr("cancel")();
    } catch (py::error_already_set&) {
    }
}

}  // namespace quorvel::host
