/*
 * Sends HTTP/1.1 requests over non-blocking sockets and reads the answers, each under one
 * deadline. WireClient::send picks or opens a connection, writes the request and hands the
 * connection to a WireReply, which parses the head and then gives out the body piece by piece. The
 * two share a WireConnection: its buffer carries bytes from one read to the next, and its busy
 * flag stops a second request from using a connection whose response is still being read. A
 * reply's destructor settles whether the connection stays open, so the next request can reuse it
 * only once the reply is gone.
 */
#include "mcp/http_wire.hpp"

#include "sys/clock.hpp"
#include "sys/fd.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/errors.hpp"

namespace quorvel {

// Held by shared pointer from both the client and a reply, so a reply can outlive the client that
// made it. The socket closes when the last holder lets go.
struct WireConnection {
    int fd = -1;
    std::string buffer;  // bytes received and not yet consumed
    bool busy = false;   // a response is being read from it
    ~WireConnection() { close(); }
    // May be called more than once. The buffer goes with the socket, so bytes of an old connection
    // are never parsed as the start of an answer on a new one.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        buffer.clear();
    }
};

// When a header occurs more than once, the first one wins. Only the wanted name is lowered here,
// so the list's names must be in lower case already.
std::string header_value(const HeaderList& headers, std::string_view name) {
    std::string key = http_lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return {};
}

std::string http_lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 may be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text and is valid only as long as that text. Line ends
// are cut from the back only.
std::string_view http_trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    return text;
}

std::string url_error(const std::string& reason) { return "URLError: <urlopen error " + reason + ">"; }

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }


// Waits for fd to be ready, in short slices so that Ctrl-C gets through. False once the
// deadline has passed. After a first quick look the interpreter lock is let go, as
// urllib's sockets do, so that a server running in a thread of this process can answer.
bool wait_fd(int fd, short events, double deadline) {
    return sys::wait_ready(fd, events, deadline, host_wait_hooks(true));
}


// Returns a connected, non-blocking socket that the caller owns, or throws. The addresses are
// tried in the order the resolver gives them until one accepts.
int connect_to(const std::string& host_port, double deadline) {
    // Split "name:port" the way the interpreter's http.client does.
    std::string host = host_port, port = "80";
    std::size_t colon = host_port.rfind(':'), bracket = host_port.rfind(']');
    // A colon inside brackets belongs to an IPv6 address. In "[::1]:8080" the last colon comes
    // after the bracket, so the port is 8080; in "[::1]" it comes before, so the port stays 80.
    // "name:" keeps 80 too.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = host_port.substr(0, colon);
        std::string digits = host_port.substr(colon + 1);
        if (!digits.empty()) {
            if (digits.find_first_not_of("0123456789") != std::string::npos)
                fail("InvalidURL: nonnumeric port: '" + digits + "'");
            port = digits;
        }
    }
    // The resolver wants the bare address: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai, err;
    {
        BlockingWait unlocked;
        gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        // Copied before the guard's destructor runs, which could change errno. It matters for
        // EAI_SYSTEM, where errno holds the real reason.
        err = errno;
    }
    if (gai == EAI_SYSTEM) fail(url_error(errno_text(err)));
    if (gai != 0) fail(url_error("[Errno " + std::to_string(gai) + "] " + gai_strerror(gai)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    // Each failed attempt replaces this text, so the error finally thrown tells of the last
    // address tried.
    std::string last = "[Errno 111] Connection refused";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once and the wait for it can keep to the
        // deadline.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = errno_text(errno);
            continue;
        }
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = r == 0 ? 0 : errno;
        // The connection is still being made. The socket turns writable when the attempt ends,
        // whether well or badly, and SO_ERROR then tells which, putting 0 in err on success.
        if (err == EINPROGRESS) {
            try {
                // A time-out ends the whole search, not just this address, since the deadline
                // covers them all. The descriptor has no owner yet, so it is closed by hand on the
                // way out.
                if (!wait_fd(fd, POLLOUT, deadline)) fail(url_error("timed out"));
            } catch (...) {
                ::close(fd);
                throw;
            }
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err == 0) {
            int one = 1;
            // Sends small segments without waiting for earlier ones to be acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        last = errno_text(err);
    }
    fail(url_error(last));
}

// Receives more bytes into conn.buffer; false at the end of the stream. The deadline is
// the whole request's: a server that keeps sending (100 Continue after 100 Continue, a
// body a byte at a time) meets it as surely as a silent one.
bool receive(WireConnection& conn, double deadline) {
    for (;;) {
        if (sys::monotonic_now() > deadline) fail("TimeoutError: timed out");
        char chunk[65536];
        // The socket is non-blocking: with nothing to read this fails with EAGAIN, and the wait
        // below is followed by another turn of the loop, which checks the deadline again.
        ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            conn.buffer.append(chunk, static_cast<std::size_t>(n));
            // Acknowledge at once: a server that writes a response's head and body
            // separately, without TCP_NODELAY, holds the body back until the head is
            // acknowledged, and a delayed acknowledgement costs 40 ms per request.
            int one = 1;
            setsockopt(conn.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            return true;
        }
        if (n == 0) return false;
        int err = errno;
        if (err == EINTR) {
            check_interrupt();
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!wait_fd(conn.fd, POLLIN, deadline)) fail("TimeoutError: timed out");
        } else {
            fail(std::string(err == ECONNRESET ? "ConnectionResetError: " : "OSError: ") + errno_text(err));
        }
    }
}

// Reads one response from a connection it holds as busy for its whole life. read_head must succeed
// before the body is read, since it works out how the body ends: by chunks, by a length or by the
// server closing.
class WireReply : public HttpReply {
public:
    WireReply(std::shared_ptr<WireConnection> conn, double deadline) : conn_(std::move(conn)), deadline_(deadline) {
        conn_->busy = true;
    }
    void extend_deadline(double deadline) override { deadline_ = deadline; }
    ~WireReply() override {
        conn_->busy = false;
        // Only a response read to its end leaves the connection at the start of the next one.
        // Otherwise leftover body bytes would be taken for the next status line, so the connection
        // is closed.
        if (!(done_ && reusable_)) conn_->close();
    }

    // Reads the status line and the headers; throws for a status outside 2xx.
    void read_head() {
        for (;;) {
            std::size_t end;
            // Bytes are gathered until the blank line that ends the head; the size limit stops a
            // head that never ends from filling memory.
            while ((end = conn_->buffer.find("\r\n\r\n")) == std::string::npos) {
                if (conn_->buffer.size() > 65536) fail("LineTooLong: got more than 65536 bytes when reading header line");
                if (!receive(*conn_, deadline_)) {
                    if (conn_->buffer.empty()) fail("RemoteDisconnected: Remote end closed connection without response");
                    fail("IncompleteRead: the response head ended early");
                }
            }
            // The last header keeps its CRLF, so the line loop below finds an end for each line.
            // The blank line is dropped, and what follows it stays in the buffer as the start of
            // the body.
            std::string head = conn_->buffer.substr(0, end + 2);
            conn_->buffer.erase(0, end + 4);
            std::size_t eol = head.find("\r\n");
            std::string_view status_line(head.data(), eol);
            // "HTTP/1.1 200 OK"
            bool ok = status_line.size() >= 12 && status_line.substr(0, 5) == "HTTP/" && status_line[8] == ' ';
            int code = 0;
            if (ok) {
                // In "HTTP/1.1 200 OK" the digits stand at positions 9 to 11 and the reason starts
                // at 13, so the code adds up as 2, 20, 200.
                for (std::size_t i = 9; i < 12; ++i) {
                    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) ok = false;
                    code = code * 10 + (status_line[i] - '0');
                }
            }
            if (!ok) fail("BadStatusLine: '" + std::string(status_line) + "'");
            std::string_view reason = status_line.size() > 13 ? status_line.substr(13) : std::string_view();
            headers_.clear();
            for (std::size_t at = eol + 2; at < head.size();) {
                std::size_t next = head.find("\r\n", at);
                std::string_view line(head.data() + at, next - at);
                at = next + 2;
                std::size_t colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                headers_.emplace_back(http_lower(http_trim(line.substr(0, colon))), std::string(http_trim(line.substr(colon + 1))));
            }
            // The real answer follows an interim one, so the loop reads another head. 101 is left
            // out and ends as an error below, because no further HTTP head would follow it.
            if (code >= 100 && code < 200 && code != 101) continue;  // interim answers
            if (code < 200 || code >= 300) {
                std::string text = "HTTPError: HTTP Error " + std::to_string(code) + ": " + std::string(reason);
                // The body is not marked as read, so the connection closes when the reply is
                // destroyed, also after a redirect.
                throw HttpStatusError(code, text, header("location"), header("www-authenticate"), error_body());
            }

            bool http11 = status_line.substr(0, 8) == "HTTP/1.1";
            std::string connection = http_lower(header("connection"));
            // HTTP/1.1 keeps connections open unless told to close; for other versions the server
            // must offer keep-alive.
            reusable_ = http11 ? connection.find("close") == std::string::npos
                               : connection.find("keep-alive") != std::string::npos;
            // Chunked framing takes precedence, and a Content-Length beside it is ignored.
            if (http_lower(header("transfer-encoding")).find("chunked") != std::string::npos) {
                chunked_ = true;
            } else if (std::string length = header("content-length"); !length.empty()) {
                char* stop = nullptr;
                long long n = std::strtoll(length.c_str(), &stop, 10);
                if (*stop == '\0' && n >= 0) remaining_ = n;
            } else if (code == 204) {
                remaining_ = 0;
            }
            if (remaining_ < 0 && !chunked_) reusable_ = false;  // the body ends when the server closes
            // An empty body is complete at once, so the connection can be kept even if the caller
            // never reads.
            done_ = remaining_ == 0;
            return;
        }
    }

    // The start of an error response's body when its length is known and it has arrived
    // already (or arrives before the deadline); never more than kErrorBodyBytes.
    std::string error_body() {
        std::string length = header("content-length");
        // At most six digits are accepted, which keeps stoul within range; a longer or malformed
        // length gives an empty text.
        if (length.empty() || length.size() > 6 || length.find_first_not_of("0123456789") != std::string::npos) return {};
        // A length of 10000 asks for 4096 bytes, one of 120 for 120. A failed read is swallowed so
        // that the caller still gets the status error, with whatever part arrived.
        std::size_t n = std::min<std::size_t>(std::stoul(length), kErrorBodyBytes);
        try {
            while (conn_->buffer.size() < n && receive(*conn_, deadline_)) {
            }
        } catch (const std::runtime_error&) {
        }
        return conn_->buffer.substr(0, n);
    }

    std::string header(std::string_view name) override { return header_value(headers_, name); }

    // Returns the next piece of the body as soon as there is one. An empty string means the end,
    // never a pause.
    std::string read_some() override {
        if (done_) return {};
        if (chunked_) return read_chunked();
        if (conn_->buffer.empty() && !receive(*conn_, deadline_)) {
            // Closing early is an error when a length was promised. With remaining_ at -1 the
            // close is the normal end of the body.
            if (remaining_ > 0) fail("IncompleteRead: the connection closed " + std::to_string(remaining_) + " bytes early");
            done_ = true;
            return {};
        }
        std::size_t take = conn_->buffer.size();
        // Takes no more than the body holds: with 10 bytes due and 14 in the buffer, 10 are
        // returned and 4 stay.
        if (remaining_ >= 0) take = std::min<std::size_t>(take, static_cast<std::size_t>(remaining_));
        std::string out = conn_->buffer.substr(0, take);
        conn_->buffer.erase(0, take);
        if (remaining_ >= 0) {
            remaining_ -= static_cast<long long>(take);
            done_ = remaining_ == 0;
        }
        return out;
    }

    // Reads and drops the rest of a body that is already arriving, such as the final empty chunk,
    // so that the destructor can keep the connection. It gives up when the buffer is empty and
    // nothing comes within a millisecond.
    void finish_if_ready() override {
        while (!done_) {
            if (conn_->buffer.empty()) {
                pollfd p{conn_->fd, POLLIN, 0};
                if (::poll(&p, 1, 1) <= 0) return;
            }
            read_some();
        }
    }

private:
    // A line of the chunked framing, without its CRLF.
    std::string chunk_line() {
        std::size_t eol;
        // Nothing is removed until the whole line is there, so a wait that throws leaves the line
        // to be read again from its start.
        while ((eol = conn_->buffer.find("\r\n")) == std::string::npos) {
            if (conn_->buffer.size() > 65536) fail("LineTooLong: chunk size line too long");
            if (!receive(*conn_, deadline_)) fail("IncompleteRead: the connection closed inside a chunked body");
        }
        std::string line = conn_->buffer.substr(0, eol);
        conn_->buffer.erase(0, eol + 2);
        return line;
    }

    std::string read_chunked() {
        for (;;) {
            if (chunk_left_ == 0) {
                if (after_chunk_) {
                    chunk_line();  // the CRLF that ends the previous chunk's data
                    after_chunk_ = false;  // taken: an interrupted wait below must not take it twice
                }
                std::string size_line = chunk_line();
                char* stop = nullptr;
                // Sizes are hexadecimal and parsing stops at the first other character, so
                // "1a;x=1" gives 26.
                unsigned long long size = std::strtoull(size_line.c_str(), &stop, 16);
                if (stop == size_line.c_str()) fail("ValueError: invalid chunk size: '" + size_line + "'");
                if (size == 0) {
                    // The last chunk may be followed by header lines. They are dropped up to the
                    // empty line, which leaves the connection at the next response.
                    while (!chunk_line().empty()) {  // trailers
                    }
                    done_ = true;
                    return {};
                }
                chunk_left_ = size;
                after_chunk_ = true;
            }
            if (conn_->buffer.empty() && !receive(*conn_, deadline_))
                fail("IncompleteRead: the connection closed inside a chunked body");
            // A chunk may be handed out in several pieces; chunk_left_ remembers the rest between
            // calls.
            std::size_t take = std::min<std::size_t>(conn_->buffer.size(), chunk_left_);
            std::string out = conn_->buffer.substr(0, take);
            conn_->buffer.erase(0, take);
            chunk_left_ -= take;
            if (!out.empty()) return out;
        }
    }

    std::shared_ptr<WireConnection> conn_;
    double deadline_;  // the whole request's, from before it was sent
    HeaderList headers_;
    bool chunked_ = false;
    // True from a chunk's size line until the CRLF behind its data has been taken.
    bool after_chunk_ = false;
    unsigned long long chunk_left_ = 0;
    long long remaining_ = -1;  // body bytes still to come; -1 until the server closes
    bool done_ = false;
    // Whether the server lets the connection go on; the destructor asks for done_ as well.
    bool reusable_ = false;
};

}  // namespace

// Opens nothing; the first request connects.
WireClient::WireClient(std::string host, std::string selector, std::string user_agent, double timeout)
    : host_(std::move(host)), selector_(std::move(selector)), user_agent_(std::move(user_agent)), timeout_(timeout) {}

WireClient::~WireClient() = default;

std::unique_ptr<HttpReply> WireClient::post(const std::string& body, const HeaderList& headers) {
    return send("POST", selector_, body, headers, timeout_);
}

std::unique_ptr<HttpReply> WireClient::send(const char* method, const std::string& selector, const std::string& body,
                                            const HeaderList& headers, double timeout) {
    // Fixed before connecting, so that time spent on the connection or on sending is missing from
    // the time left for the answer.
    const double deadline = sys::monotonic_now() + timeout;
    std::shared_ptr<WireConnection> conn;
    if (kept_ && !kept_->busy) {
        conn = kept_;
        // An idle connection that has become readable was closed by the server.
        if (conn->fd >= 0) {
            pollfd p{conn->fd, POLLIN, 0};
            // The zero time-out makes this a look, not a wait. Closing leaves the object in place
            // with fd at -1, so it is connected again below.
            if (poll(&p, 1, 0) != 0) conn->close();
        }
    } else if (!kept_) {
        kept_ = conn = std::make_shared<WireConnection>();
    } else {
        // This extra connection is never stored in kept_. The reply becomes its only owner and it
        // closes with the reply.
        conn = std::make_shared<WireConnection>();  // the kept one is busy streaming a response
    }

    try {
        if (conn->fd < 0) conn->fd = connect_to(host_, deadline);
        std::string request = std::string(method) + " " + (selector.empty() ? std::string("/") : selector) +
                              " HTTP/1.1\r\nHost: " + host_ + "\r\nAccept-Encoding: identity\r\n";
        // An empty POST still states a length of 0, while a GET without a body states none.
        if (!body.empty() || std::string_view(method) == "POST")
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "User-Agent: " + user_agent_ + "\r\n";
        for (const auto& [name, value] : headers) {
            // A value taken from a response (the session id) must not add lines to the request.
            if (value.find_first_of("\r\n") != std::string::npos) fail("ValueError: Invalid header value for " + name);
            request += name + ": " + value + "\r\n";
        }
        request += "\r\n";
        request += body;
        std::size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a
            // SIGPIPE, which would by default end the process. A short write just moves sent
            // forward.
            ssize_t n = ::send(conn->fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            int err = errno;
            if (err == EINTR) {
                check_interrupt();
            } else if (err == EAGAIN || err == EWOULDBLOCK) {
                if (!wait_fd(conn->fd, POLLOUT, deadline)) fail(url_error("timed out"));
            } else {
                fail(url_error(errno_text(err)));
            }
        }
    } catch (...) {
        // Part of the request may have gone out already, so nothing else can be sent on this
        // connection. The request is not tried again here.
        conn->close();
        throw;
    }
    auto reply = std::make_unique<WireReply>(conn, deadline);
    reply->read_head();  // on failure the reply closes the connection as it goes
    return reply;
}

}  // namespace quorvel
