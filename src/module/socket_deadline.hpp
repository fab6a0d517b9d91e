#pragma once
// One deadline for a whole exchange through the interpreter's http.client, whatever
// phase it is in (connect, the head, 100 Continue answers, the body): when it passes,
// the sockets of the exchange are shut, which wakes any read or write blocked on them.
#include <pybind11/pybind11.h>

#include <memory>

namespace quorvel::host {

namespace py = pybind11;

class SocketDeadline {
public:
    // Starts the clock. Call with the interpreter lock held, as every member.
    explicit SocketDeadline(double seconds);
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // Seconds left, never below a millisecond (a time-out of 0 would mean no wait at all).
    double left() const;
    // A stand-in for an http.client connection class: each connection it makes gets no
    // more time per socket operation than is left, and is shut at the deadline.
    py::object connection_class(py::object cls);
    // The connection's socket (now or once it connects) is shut at the deadline.
    void watch(py::handle connection);
    // A socket no connection holds any more (a response that took it over).
    void watch_socket_of(py::handle response);
    bool expired() const;
    // The exchange is over: the deadline no longer shuts anything.
    void finish();

private:
    struct State;
    std::shared_ptr<State> state_;
    py::object timer_;
};

}  // namespace quorvel::host
