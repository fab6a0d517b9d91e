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
    struct State;  // shared with the timer that fires at the deadline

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
    // urllib's opener (proxies from the environment as urlopen finds them), every
    // connection it opens (redirects open more) under the deadline.
    py::object opener();
    // The connection's socket (now or once it connects) is shut at the deadline.
    void watch(py::handle connection);
    // A socket no connection holds any more (a response that took it over).
    void watch_socket_of(py::handle response);
    // Every socket this thread makes from now until finish() is shut at the deadline:
    // for an exchange made by code that is not ours (urllib.request.urlopen, which may
    // have been replaced, or the opener installed in its place).
    void watch_new_sockets();
    bool expired() const;
    // The exchange is over: the deadline no longer shuts anything.
    void finish();

private:
    std::shared_ptr<State> state_;
    py::object timer_;
};

}  // namespace quorvel::host
