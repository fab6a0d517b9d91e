import http.server
import json
import threading
import urllib.error
import urllib.request

import pytest

import _quorvel
from conftest import run_tool, tool_use

KEY = "sk-test-7f3a9c0d"
BROWSER = (
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36"
)
_real_urlopen = urllib.request.urlopen


class _Response:
    def __init__(self, body):
        self.body = body

    def read(self):
        return self.body


class FakeWeb:
    """Stands in for urllib.request.urlopen: records each request, answers with a canned body."""

    def __init__(self):
        self.calls = []
        self.body = b"{}"
        self.error = None

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return _Response(self.body)

    @property
    def request(self):
        (((request, data, timeout), kwargs),) = self.calls
        assert (data, timeout, kwargs) == (None, 30, {})
        return request


@pytest.fixture
def web(monkeypatch):
    fake = FakeWeb()
    monkeypatch.setattr(urllib.request, "urlopen", fake)
    return fake


@pytest.fixture
def brave(web, monkeypatch):
    monkeypatch.setenv("BRAVE_API_KEY", KEY)
    return web


@pytest.fixture
def ddg(web, monkeypatch):
    monkeypatch.delenv("BRAVE_API_KEY", raising=False)
    return web


def search(engine, **input):
    result = run_tool(engine, "WebSearch", input)
    assert "is_error" not in result
    return result["content"]


def test_schema_and_description():
    (schema,) = [s for s in _quorvel.default_tools() if s["name"] == "WebSearch"]
    description = (
        "Searches the web and returns a list of results (title/URL/summary).\n"
        "Uses the Brave Search API if the BRAVE_API_KEY environment variable is set, otherwise falls back to DuckDuckGo."
    )
    assert len(description.encode()) == 179
    assert schema == {
        "name": "WebSearch",
        "description": description,
        "input_schema": {
            "type": "object",
            "properties": {
                "query": {"type": "string", "description": "Search query"},
                "num_results": {
                    "type": "integer",
                    "description": "Number of results to return (default 10)",
                    "default": 10,
                },
            },
            "required": ["query"],
        },
    }


@pytest.mark.parametrize(
    "key, url, headers",
    [
        (
            None,
            "https://html.duckduckgo.com/html/?q=fish+%26+chips%2F%C3%A9",
            {"User-agent": BROWSER, "Accept-language": "en-US,en;q=0.9"},
        ),
        (
            KEY,
            "https://api.search.brave.com/res/v1/web/search?q=fish%20%26%20chips/%C3%A9&count=10",
            {"X-subscription-token": KEY, "Accept": "application/json"},
        ),
        # an empty key still selects Brave
        (
            "",
            "https://api.search.brave.com/res/v1/web/search?q=fish%20%26%20chips/%C3%A9&count=10",
            {"X-subscription-token": "", "Accept": "application/json"},
        ),
    ],
)
def test_back_end_and_request(engine, web, monkeypatch, key, url, headers):
    if key is None:
        monkeypatch.delenv("BRAVE_API_KEY", raising=False)
    else:
        monkeypatch.setenv("BRAVE_API_KEY", key)
    assert search(engine, query="fish & chips/\u00e9") == "(no results)"
    request = web.request  # exactly one request, no body, 30 seconds
    assert isinstance(request, urllib.request.Request)
    assert request.full_url == url
    assert request.data is None
    assert dict(request.header_items()) == headers


def brave_answer(results):
    return json.dumps({"query": {"original": "q"}, "web": {"type": "search", "results": results}}).encode()


TEN = [{"title": f"T{i}", "url": f"https://e.example/{i}", "description": f"D{i}"} for i in range(10)]


@pytest.mark.parametrize(
    "num_results, answer, expected",
    [
        (3, TEN, "T0\nhttps://e.example/0\nD0\n---\nT1\nhttps://e.example/1\nD1\n---\nT2\nhttps://e.example/2\nD2\n---\n"),
        (
            10,
            # missing fields are empty, yet the block is written; markup passes through
            [{"title": "<strong>A</strong> &amp; B", "url": "https://a.example"}, {}],
            "<strong>A</strong> &amp; B\nhttps://a.example\n\n---\n\n\n\n---\n",
        ),
        (0, TEN, "(no results)"),
        (-2, TEN, "(no results)"),
        (10, [], "(no results)"),
    ],
)
def test_brave_report(engine, brave, num_results, answer, expected):
    brave.body = brave_answer(answer)
    assert search(engine, query="q", num_results=num_results) == expected
    assert brave.request.full_url.endswith(f"&count={num_results}")  # sent whatever its value


@pytest.mark.parametrize("answer", [b"{}", b'{"web": {}}', b'{"web": {"results": []}}'])
def test_brave_answer_without_results(engine, brave, answer):
    brave.body = answer
    assert search(engine, query="q") == "(no results)"


@pytest.mark.parametrize(
    "answer, error, prefix",
    [
        (b"<html>oops</html>", None, "Error (Brave): JSONDecodeError: Expecting value"),
        (b"[1, 2]", None, "Error (Brave): AttributeError: 'list' object has no attribute 'get'"),
        (b'{"web": {"results": ["x"]}}', None, "Error (Brave): AttributeError: 'str' object has no attribute 'get'"),
        (b"", urllib.error.URLError("no route"), "Error (Brave): URLError: <urlopen error no route>"),
    ],
)
def test_brave_failures_are_ordinary_results_without_fallback(engine, brave, answer, error, prefix):
    brave.body, brave.error = answer, error
    assert search(engine, query="q").startswith(prefix)
    assert len(brave.calls) == 1  # DuckDuckGo is never tried


def test_brave_field_that_is_not_text_is_an_error_result(engine, brave):
    brave.body = brave_answer([{"title": None, "url": "u", "description": "d"}])
    result = run_tool(engine, "WebSearch", {"query": "q"})
    assert result["is_error"] is True
    assert result["content"].startswith("Error: ")


class _Unauthorized(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.tokens.append(self.headers["X-Subscription-Token"])
        self.send_response(401, self.server.reason.replace("{token}", self.headers["X-Subscription-Token"]))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def unauthorized(monkeypatch):
    """A local stand-in for the search API that refuses every key: requests are sent there."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Unauthorized)
    server.tokens = []
    server.reason = "Unauthorized"
    thread = threading.Thread(target=server.serve_forever, args=(0.02,), daemon=True)
    thread.start()
    local = f"http://127.0.0.1:{server.server_port}/res/v1/web/search"

    def opener(request, data, timeout):
        assert request.host == "api.search.brave.com"
        return _real_urlopen(urllib.request.Request(local, headers=dict(request.header_items())), data, timeout)

    monkeypatch.setattr(urllib.request, "urlopen", opener)
    yield server
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.mark.parametrize(
    "key, reason, prefix",
    [
        (KEY, "Unauthorized", "Error (Brave): HTTPError: HTTP Error 401: Unauthorized\n"),
        # a service that quotes the key back in its answer
        (KEY, "Invalid key {token}", "Error (Brave): HTTPError: HTTP Error 401: Invalid key [redacted]\n"),
        # a key read with a stray carriage return: the opener rejects it and quotes it
        (KEY + "\r", "Unauthorized", "Error (Brave): ValueError: Invalid header value b'[redacted]'"),
    ],
)
def test_api_key_never_appears_in_the_result(engine, unauthorized, monkeypatch, key, reason, prefix):
    monkeypatch.setenv("BRAVE_API_KEY", key)
    unauthorized.reason = reason
    content = search(engine, query="q")
    assert content.startswith(prefix)
    assert KEY not in content
    assert unauthorized.tokens in ([KEY], [])  # sent to the service, and nowhere else


def ddg_result(title, url, snippet=None):
    html = (
        '<div class="result results_links web-result"><div class="links_main result__body">'
        f'<h2 class="result__title"><a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=x">{title}</a></h2>'
        f'<div class="result__extras"><div class="result__extras__url">'
        f'<a class="result__url" href="//duckduckgo.com/l/?uddg=x">\n                  {url}\n                  </a></div></div>'
    )
    if snippet is not None:
        html += f'<a class="result__snippet" href="//duckduckgo.com/l/?uddg=x">{snippet}</a>'
    return html + "</div></div>\n"


DDG_PAGE = (
    "<html><body><div id='links'>"
    + ddg_result("<b>Fish</b> soup", "soup.example/fish", "A <b>fish</b> soup &amp; more")
    + ddg_result("Salt &amp; pepper", "salt.example", "Seasoning")
    + ddg_result("", "", "orphan snippet")
    + ddg_result("Four", "four.example", "Fourth")
    + ddg_result("Five", "five.example")
    + "</div></body></html>"
)


@pytest.mark.parametrize(
    "num_results, expected",
    [
        (
            10,
            "Fish  soup\nsoup.example/fish\nA  fish  soup &amp; more\n---\n"
            "Salt &amp; pepper\nsalt.example\nSeasoning\n---\n"
            "Four\nfour.example\nFourth\n---\n"
            "Five\nfive.example\n\n---\n",
        ),
        # the empty third result still counts toward num_results
        (3, "Fish  soup\nsoup.example/fish\nA  fish  soup &amp; more\n---\nSalt &amp; pepper\nsalt.example\nSeasoning\n---\n"),
        (0, "(no results)"),
    ],
)
def test_duckduckgo_report(engine, ddg, num_results, expected):
    ddg.body = DDG_PAGE.encode()
    assert search(engine, query="fish soup", num_results=num_results) == expected
    assert ddg.request.full_url == "https://html.duckduckgo.com/html/?q=fish+soup"


def test_duckduckgo_page_without_results(engine, ddg):
    ddg.body = b"<html><body><div class='no-results'>No results.</div></body></html>"
    assert search(engine, query="zzz") == "(no results)"


def test_duckduckgo_failure_is_an_ordinary_result(engine, ddg):
    ddg.error = urllib.error.URLError("no route")
    assert search(engine, query="q").startswith("Error (DuckDuckGo): URLError: <urlopen error no route>\n\nAt:\n")


@pytest.mark.parametrize("key", [None, KEY])
def test_keyboard_interrupt_reaches_the_caller(engine, web, monkeypatch, key):
    if key is None:
        monkeypatch.delenv("BRAVE_API_KEY", raising=False)
    else:
        monkeypatch.setenv("BRAVE_API_KEY", key)
    web.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        engine.step([tool_use("WebSearch", {"query": "q"})])
