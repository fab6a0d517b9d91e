#include "mcp/http_curl.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include "engine/errors.hpp"
#include "sys/clock.hpp"

namespace quorvel {

struct CurlMulti {
    CURLM* handle = nullptr;
    std::set<curl_socket_t> sockets;  // every connection's, open or kept
    CurlMulti() : handle(curl_multi_init()) {
        if (!handle) throw std::runtime_error("URLError: <urlopen error libcurl could not start>");
    }
    ~CurlMulti() { curl_multi_cleanup(handle); }
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Acknowledge what arrives at once: a server that writes a response's head and body
    // separately (in TLS records of their own), without TCP_NODELAY, holds the body back
    // until the head is acknowledged, and a delayed acknowledgement costs 40 ms per
    // request. The kernel drops the mode again by itself, so it is asked for before every wait.
    void quick_ack() const {
        int one = 1;
        for (curl_socket_t socket : sockets) setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }

    static int opened(void* self, curl_socket_t socket, curlsocktype) {
        static_cast<CurlMulti*>(self)->sockets.insert(socket);
        return CURL_SOCKOPT_OK;
    }
    static int closed(void* self, curl_socket_t socket) {
        static_cast<CurlMulti*>(self)->sockets.erase(socket);
        return ::close(socket);
    }
};

namespace {

[[noreturn]] void give_up(const std::string& text) { throw std::runtime_error(text); }

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificate authorities to trust: CURL_CA_BUNDLE, then SSL_CERT_FILE / SSL_CERT_DIR,
// as curl's own tool and OpenSSL read them; else libcurl's built-in bundle where it exists,
// else the first of the usual system bundles (a library built on one system, run on another).
void set_trust(CURL* easy) {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* file = std::getenv(name);
        if (file && *file) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, file);
            return;
        }
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
        return;
    }
    char* built_in = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &built_in) == CURLE_OK && built_in && access(built_in, R_OK) == 0)
        return;
    for (const char* file : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                             "/etc/ssl/cert.pem"}) {
        if (access(file, R_OK) == 0) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, file);
            return;
        }
    }
}

// One exchange in the client's multi handle.
class CurlReply final : public HttpReply {
public:
    CurlReply(std::shared_ptr<CurlMulti> multi, double deadline) : multi_(std::move(multi)), deadline_(deadline) {
        easy_ = curl_easy_init();
        if (!easy_) give_up(url_error("libcurl could not start"));
        error_[0] = '\0';
    }
    ~CurlReply() override {
        if (added_) curl_multi_remove_handle(multi_->handle, easy_);
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_out_);
    }
    CurlReply(const CurlReply&) = delete;
    CurlReply& operator=(const CurlReply&) = delete;

    void start(const char* method, const std::string& url, const std::string& body, const HeaderList& headers,
               const std::string& user_agent) {
        body_out_ = body;
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlReply::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlReply::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &CurlMulti::opened);
        curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, multi_.get());
        curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::closed);
        curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, multi_.get());
        set_trust(easy_);
        std::string verb = method;
        if (verb == "POST") {
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_out_.data());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_out_.size()));
        } else if (verb != "GET") {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method);
        }
        // No 100-continue round trip before a large body; no compressed answers.
        headers_out_ = curl_slist_append(headers_out_, "Expect:");
        for (const auto& [name, value] : headers) {
            // A value taken from a response (the session id) must not add lines to the request.
            if (value.find_first_of("\r\n") != std::string::npos) give_up("ValueError: Invalid header value for " + name);
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            headers_out_ = curl_slist_append(headers_out_, line.c_str());
        }
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_out_);
        if (curl_multi_add_handle(multi_->handle, easy_) != CURLM_OK) give_up(url_error("libcurl could not start"));
        added_ = true;

        pump([this] { return head_done_ || done_; });
        if (!head_done_) failed();  // the exchange ended before a head came (or with a failure)
        if (status_ < 200 || status_ >= 300) {
            // Keep what arrives of the body for the caller, within the deadline.
            try {
                pump([this] { return done_ || body_.size() >= kErrorBodyBytes; });
            } catch (const std::runtime_error&) {
            }
            std::string text = "HTTPError: HTTP Error " + std::to_string(status_) + ": " + reason_;
            throw HttpStatusError(status_, text, header("location"), header("www-authenticate"),
                                  body_.substr(0, kErrorBodyBytes));
        }
    }

    std::string header(std::string_view name) override { return header_value(headers_, name); }

    std::string read_some() override {
        if (body_.empty() && !done_) pump([this] { return !body_.empty() || done_; });
        if (!body_.empty()) {
            std::string out;
            out.swap(body_);
            return out;
        }
        if (result_ != CURLE_OK) failed();
        return {};
    }

    void finish_if_ready() override {
        // One look without waiting: a body already arriving completes the exchange.
        int running = 0;
        curl_multi_perform(multi_->handle, &running);
        collect();
        body_.clear();
    }

    void extend_deadline(double deadline) override { deadline_ = deadline; }

private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_) {
        auto* self = static_cast<CurlReply*>(self_);
        std::string_view line(data, size * count);
        std::string_view text = http_trim(line);
        if (text.substr(0, 5) == "HTTP/") {
            // A new response: an interim one or the final one.
            self->headers_.clear();
            std::size_t space = text.find(' ');
            std::string_view rest = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
            self->status_ = std::atoi(std::string(rest.substr(0, 3)).c_str());
            self->reason_ = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
        } else if (text.empty()) {
            // The end of a head: the final one unless it is interim (100 Continue).
            if (self->status_ >= 200) self->head_done_ = true;
        } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
            self->headers_.emplace_back(http_lower(http_trim(text.substr(0, colon))), std::string(http_trim(text.substr(colon + 1))));
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_) {
        auto* self = static_cast<CurlReply*>(self_);
        self->head_done_ = true;
        self->body_.append(data, size * count);
        return size * count;
    }

    // Takes in the exchanges the multi handle has finished: this one's result.
    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_->handle, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CurlReply* owner = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
            if (!owner) continue;
            owner->done_ = true;
            owner->result_ = msg->data.result;
        }
    }

    // Drives the multi handle until `ready`, the deadline or Ctrl-C. The first slice
    // keeps the interpreter lock; later ones let go of it, so that a server running in
    // a thread of this process can answer.
    template <typename Ready>
    void pump(Ready ready) {
        sys::WaitHooks hooks = host_wait_hooks(true);
        for (int round = 0;; ++round) {
            int running = 0;
            CURLMcode code = curl_multi_perform(multi_->handle, &running);
            if (code != CURLM_OK) give_up(url_error(curl_multi_strerror(code)));
            collect();
            if (ready()) return;
            double left = deadline_ - sys::monotonic_now();
            if (left <= 0) give_up("TimeoutError: timed out");
            multi_->quick_ack();
            int ms = static_cast<int>(std::ceil(std::min(left, 0.05) * 1000.0));
            if (round == 0 || !hooks.release || !hooks.reacquire) {
                curl_multi_poll(multi_->handle, nullptr, 0, round == 0 ? std::min(ms, 2) : ms, nullptr);
            } else {
                void* token = hooks.release();
                curl_multi_poll(multi_->handle, nullptr, 0, ms, nullptr);
                if (token) hooks.reacquire(token);
            }
            if (hooks.between) hooks.between();
        }
    }

    [[noreturn]] void failed() {
        std::string reason = error_[0] ? std::string(error_) : std::string(curl_easy_strerror(result_));
        switch (result_) {
            case CURLE_OPERATION_TIMEDOUT: give_up("TimeoutError: timed out");
            case CURLE_PARTIAL_FILE:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
                if (head_done_) give_up("IncompleteRead: " + reason);
                give_up("RemoteDisconnected: " + reason);
            default: give_up(url_error(reason));
        }
    }

    std::shared_ptr<CurlMulti> multi_;
    double deadline_;
    CURL* easy_ = nullptr;
    bool added_ = false;
    curl_slist* headers_out_ = nullptr;
    std::string body_out_;
    char error_[CURL_ERROR_SIZE];

    HeaderList headers_;   // the current response's, names in lower case
    int status_ = 0;
    std::string reason_;
    bool head_done_ = false;
    std::string body_;     // received, not yet taken
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

}  // namespace

CurlClient::CurlClient(std::string origin, std::string user_agent)
    : origin_(std::move(origin)), user_agent_(std::move(user_agent)) {
    global_init();
    multi_ = std::make_shared<CurlMulti>();
}

CurlClient::~CurlClient() = default;

std::unique_ptr<HttpReply> CurlClient::send(const char* method, const std::string& selector, const std::string& body,
                                            const HeaderList& headers, double timeout) {
    auto reply = std::make_unique<CurlReply>(multi_, sys::monotonic_now() + timeout);
    reply->start(method, origin_ + (selector.empty() ? std::string("/") : selector), body, headers, user_agent_);
    return reply;
}

}  // namespace quorvel
