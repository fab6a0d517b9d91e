// The interpreter as the core's host: the web tools' Python steps and the routes of URLs.
#include <cmath>

#include "module/host.hpp"
#include "module/http_client.hpp"
#include "module/socket_deadline.hpp"

namespace quorvel::host {
namespace {

// urllib.request.Request(url), then add_header(name, value) for each header in order.
py::object http_request(const py::module_& urllib_request, const std::string& url, const HeaderList& headers) {
    py::object request = urllib_request.attr("Request")(url);
    // urllib stores each header under its capitalised name, so of two names that differ only in
    // case the later value stays.
    for (const auto& [name, value] : headers) request.attr("add_header")(name, value);
    return request;
}

// urllib.request.urlopen(target, None, timeout_seconds) and read() of the whole body,
// decoded as UTF-8 with invalid sequences replaced. target is a URL (str) or a Request.
// HTTP error statuses, network failures and the time-out raise as the opener raises them.
struct Opened {
    py::object response;
    py::object text;
};
Opened urlopen_text(const py::module_& urllib_request, py::handle target, int timeout_seconds) {
    Opened r;
    // None as the data makes this a GET, for a plain URL as for a Request that carries no data.
    r.response = urllib_request.attr("urlopen")(target, py::none(), timeout_seconds);
    r.text = r.response.attr("read")().attr("decode")("utf-8", "replace");
    return r;
}

// Implements the core's host interface with the interpreter's standard library. It has no fields
// of its own, and modules are imported inside each call, so replacements made by the program are
// seen.
class PythonHost final : public Host {
public:
    UrlRoute route_url(const std::string& url) override { return host::route_url(url); }

    std::optional<std::string> environ_get(const char* name) override {
        return as_host_error([&]() -> std::optional<std::string> {
            // Reads the mapping that Python code sees, anew at each call. An unset name gives
            // nullopt, which the caller can tell from a variable set to an empty value.
            py::object value = import("os").attr("environ").attr("get")(name);
            if (value.is_none()) return std::nullopt;
            return value.cast<std::string>();
        });
    }

    // Fetches one page under a single deadline and keeps at most max_bytes of its body. Running
    // past the deadline is reported in the page's timed_out; other Python errors leave through
    // as_host_error.
    WebPage fetch_page(const std::string& url, double seconds, std::size_t max_bytes) override {
        return as_host_error([&] {
            // urlopen itself, as looked up now: a replacement or an installed opener is
            // honoured. Its own time-out bounds each socket operation; the deadline, which
            // shuts every socket made meanwhile, bounds the whole fetch.
            py::object urlopen = import("urllib.request").attr("urlopen");
            const double whole = std::floor(seconds);
            // A whole number is passed as an int: 30.0 reaches urlopen as 30, while 2.5 stays a
            // float.
            py::object timeout = whole == seconds ? py::object(py::int_(static_cast<long long>(whole))) : py::float_(seconds);
            SocketDeadline deadline(seconds);
            // Must come before the call to urlopen, or the sockets made by it would not be known
            // to the deadline.
            deadline.watch_new_sockets();
            WebPage page;
            try {
                py::object response = urlopen(py::str(url), py::none(), timeout);
                // One byte over the limit tells a longer body from one that just fits: with
                // max_bytes 100, getting 101 bytes means cut and getting 100 means complete.
                py::bytes body = response.attr("read")(max_bytes + 1);
                page.cut = static_cast<std::size_t>(py::len(body)) > max_bytes;
                // The cut counts bytes and may split a UTF-8 sequence; the "replace" decoding
                // below turns the broken end into a replacement character instead of raising.
                py::object kept = page.cut ? py::object(body[py::slice(0, static_cast<Py_ssize_t>(max_bytes), 1)]) : body;
                // The body is in hand, so the timer is stopped first: time spent closing and
                // decoding can no longer turn a complete fetch into a time-out.
                deadline.finish();
                // A replaced urlopen may return an object that has no close.
                if (py::hasattr(response, "close")) response.attr("close")();
                page.content_type = py::str(response.attr("headers").attr("get")("Content-Type", "")).cast<std::string>();
                page.text = kept.attr("decode")("utf-8", "replace").cast<std::string>();
            } catch (py::error_already_set& e) {
                rethrow_if_interrupt(e);
                // A socket shut by the deadline surfaces as some read or connection error, so the
                // flag, not the exception's type, decides whether this was the time-out.
                if (!deadline.expired()) throw;
                page.timed_out = true;
            }
            // A shut socket can also look like an ordinary end of the body, with nothing raised.
            // The page is then replaced by an empty one, so that a partial text is not taken for
            // the whole.
            if (deadline.expired()) {
                page = WebPage();
                page.timed_out = true;
            }
            return page;
        });
    }

    std::string unescape_html(const std::string& text) override {
        return as_host_error([&] {
            // Entities are decoded first, so that white space written as an entity is collapsed
            // too: "a&nbsp;&nbsp;b" ends up as "a b".
            py::object out = import("html").attr("unescape")(py::str(text));
            out = import("re").attr("sub")("\\s+", " ", out);
            out = out.attr("strip")();
            return out.cast<std::string>();
        });
    }

    std::vector<SearchHit> brave_search(const std::string& base_url, const std::string& query, int limit,
                                        const HeaderList& headers, int timeout_seconds) override {
        return as_host_error([&] {
            py::module_ urllib_request = import("urllib.request");
            // quote writes a space as %20: "c++ tips" becomes "c%2B%2B%20tips".
            const std::string quoted = import("urllib.parse").attr("quote")(query).cast<std::string>();
            const std::string url = base_url + "?q=" + quoted + "&count=" + std::to_string(limit);
            Opened r = urlopen_text(urllib_request, http_request(urllib_request, url, headers), timeout_seconds);
            py::object data = import("json").attr("loads")(r.text);
            // The defaults cover only missing keys, giving no hits; a null "web" raises on the
            // second get.
            py::object results = data.attr("get")("web", py::dict()).attr("get")("results", py::list());
            std::vector<SearchHit> hits;
            // The loop below tests the limit only after adding a hit, so without this line a limit
            // of 0 would return one. The request has already been made by then.
            if (limit <= 0) return hits;
            for (py::handle item : results) {
                // A field that is not text (a null title) is a conversion error, not a
                // Python exception: it leaves the tool.
                SearchHit hit;
                hit.title = item.attr("get")("title", "").cast<std::string>();
                hit.url = item.attr("get")("url", "").cast<std::string>();
                hit.summary = item.attr("get")("description", "").cast<std::string>();
                hits.push_back(std::move(hit));
                if (static_cast<int>(hits.size()) >= limit) break;
            }
            return hits;
        });
    }

    // Reads the hits out of the HTML page with regular expressions. Titles, addresses and snippets
    // are collected as three separate lists in page order and joined by position.
    std::vector<SearchHit> duckduckgo_search(const std::string& base_url, const std::string& query, int limit,
                                             const HeaderList& headers, int timeout_seconds) override {
        return as_host_error([&] {
            py::module_ urllib_request = import("urllib.request");
            py::module_ re = import("re");
            // Unlike quote, quote_plus writes a space as "+": "c++ tips" becomes "c%2B%2B+tips".
            const std::string quoted = import("urllib.parse").attr("quote_plus")(query).cast<std::string>();
            const std::string url = base_url + "?q=" + quoted;
            Opened r = urlopen_text(urllib_request, http_request(urllib_request, url, headers), timeout_seconds);

            py::object findall = re.attr("findall");
            // Each pattern must keep exactly one capturing group: findall then yields plain
            // strings, whereas a second group would yield tuples and fail the cast. Hence the
            // (?:...) around the closing tags.
            auto texts = [&](const char* pattern) {
                std::vector<std::string> found;
                for (py::handle s : findall(pattern, r.text)) found.push_back(s.cast<std::string>());
                return found;
            };
            const std::vector<std::string> titles = texts("class=\"result__a\"[^>]*>([\\s\\S]*?)</a>");
            const std::vector<std::string> urls = texts("class=\"result__url\"[^>]*>\\s*([\\s\\S]*?)</(?:span|a)>");
            const std::vector<std::string> snippets =
                texts("class=\"result__snippet\"[^>]*>([\\s\\S]*?)</(?:span|a)>");

            // Every tag becomes one space and only the outer white space goes; entities stay.
            py::object tag = re.attr("compile")("<[^>]+>");
            // "<b>C</b> tips" becomes " C  tips" and then "C  tips": the double space inside
            // stays.
            auto clean = [&](const std::string& s) { return tag.attr("sub")(" ", s).attr("strip")().cast<std::string>(); };
            std::vector<SearchHit> hits;
            // The titles set the count: a limit of 5 with 3 titles gives 3 hits, and a limit of 0
            // or less gives none.
            const long long n = std::min<long long>(limit, static_cast<long long>(titles.size()));
            for (long long i = 0; i < n; ++i) {
                const auto at = static_cast<std::size_t>(i);
                SearchHit hit;
                hit.title = clean(titles[at]);
                // The other two lists may be shorter than the titles, so each index is checked
                // first.
                hit.url = at < urls.size() ? clean(urls[at]) : std::string();
                hit.summary = at < snippets.size() ? clean(snippets[at]) : std::string();
                hits.push_back(std::move(hit));
            }
            return hits;
        });
    }
};

}  // namespace

void install_python_host() {
    // install_host receives a plain pointer, so the object is static and outlives this call.
    static PythonHost python_host;
    install_host(&python_host);
}

}  // namespace quorvel::host
