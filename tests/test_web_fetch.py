import email.message
import http.server
import io
import signal
import threading
import urllib.request
import urllib.response

import pytest

import _quorvel
from conftest import run_tool, tool_use

_real_open = urllib.request.OpenerDirector.open


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        route = self.server.routes.get(self.path)
        if route is None:
            self.send_error(404)
            return
        content_type, body, hold = route
        if hold:
            self.server.release.wait(10)
        try:
            self.send_response(200)
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the client gave up waiting

    def log_message(self, *args):
        pass


class Site:
    """A local web server; serve() publishes a page and returns its URL."""

    def __init__(self, server):
        self.server = server
        self.base = f"http://127.0.0.1:{server.server_port}"

    def serve(self, body, content_type="text/plain", path="/page", hold=False):
        self.server.routes[path] = (content_type, body, hold)
        return self.base + path


@pytest.fixture
def site():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.routes = {}
    server.release = threading.Event()
    thread = threading.Thread(target=server.serve_forever, args=(0.02,), daemon=True)
    thread.start()
    yield Site(server)
    server.release.set()
    server.shutdown()
    server.server_close()
    thread.join()


def fetch(engine, **input):
    result = run_tool(engine, "WebFetch", input)
    return result["content"]


def test_schema_and_description():
    (schema,) = [s for s in _quorvel.default_tools() if s["name"] == "WebFetch"]
    assert schema == {
        "name": "WebFetch",
        "description": "Fetches the contents of a web page from a URL and returns it as text.\n"
        "HTML is converted to plain text by stripping tags. Timeout: 30 seconds.",
        "input_schema": {
            "type": "object",
            "properties": {
                "url": {"type": "string", "description": "URL to fetch"},
                "max_length": {
                    "type": "integer",
                    "description": "Maximum number of characters to return (default 20000)",
                    "default": 20000,
                },
            },
            "required": ["url"],
        },
    }


PAGE = (
    b"<html><head><style>\np { color: red }\n</style>"
    b"<SCRIPT type='text/javascript'>\nif (a < b) alert('<p>');\n</script></head>\n"
    b"<body><h1>Fish &amp; chips&nbsp;&#233;</h1>\n\n  <p>&lt;b&gt;not a tag&lt;/b&gt;</p></body></html>"
)


@pytest.mark.parametrize(
    "content_type, body, expected",
    [
        ("text/plain; charset=utf-8", b"line one\n\n  line two\t\n", "line one\n\n  line two\t\n"),
        (None, b"<p>a</p>\n<p>b</p>", "a b"),  # no Content-Type: treated as HTML
        ("TEXT/HTML", b"<p>a</p>", "<p>a</p>"),  # the test is case-sensitive
        ("application/xhtml+xml", b"<p>x</p>", "x"),
        # script and style go with their content; entities are decoded after the
        # tags are gone, and a non-breaking space collapses with the other white space
        ("text/html; charset=utf-8", PAGE, "Fish & chips \u00e9 <b>not a tag</b>"),
        ("text/html", b"<script>a</style>kept<style>b</script>", "kept"),
        ("text/html", b"<script>\nvar x = '<p>';\n</script>\n", "(empty response)"),
        ("text/plain", b"", "(empty response)"),
        ("text/plain", b"bad \xff byte", "bad \ufffd byte"),
        ("text/plain; charset=latin-1", "caf\u00e9".encode("latin-1"), "caf\ufffd"),  # charset is not consulted
    ],
)
def test_content_types_and_html_to_text(engine, site, content_type, body, expected):
    assert fetch(engine, url=site.serve(body, content_type)) == expected


@pytest.mark.parametrize(
    "body, max_length, expected",
    [
        ("x" * 50, 50, "x" * 50),
        ("x" * 51, 50, "x" * 50 + "\n\n[...truncated at 50 chars]"),
        ("abc", 0, "\n\n[...truncated at 0 chars]"),
        ("abc", -5, "abc\n\n[...truncated at -5 chars]"),
        ("x" * 20000, None, "x" * 20000),
        ("x" * 20001, None, "x" * 20000 + "\n\n[...truncated at 20000 chars]"),
        # bytes are counted, not characters: the cut can split a character
        ("\u00e9\u00e9", 3, "\u00e9\ufffd\n\n[...truncated at 3 chars]"),
        ("\u00e9\u00e9", 4, "\u00e9\u00e9"),
    ],
)
def test_cut_at_max_length(engine, site, body, max_length, expected):
    input = {"url": site.serve(body.encode())}
    if max_length is not None:
        input["max_length"] = max_length
    assert fetch(engine, **input) == expected


def test_cut_applies_to_the_converted_text(engine, site):
    url = site.serve(b"<p>" + b"a" * 10 + b"</p>  <p>b</p>", "text/html")
    assert fetch(engine, url=url, max_length=12) == "a" * 10 + " b"


def test_url_is_opened_unchanged_with_no_body_and_30_seconds(engine, site, monkeypatch):
    calls = []

    def spy(self, *args, **kwargs):
        calls.append((args, kwargs))
        return _real_open(self, *args, **kwargs)

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", spy)
    url = site.serve(b"ok", path="/page?q=a%20b&x=1")
    assert fetch(engine, url=url) == "ok"
    assert calls == [((url, None, 30), {})]


class _CannedHandler(urllib.request.BaseHandler):
    """Answers every http URL itself, as an installed opener may."""

    handler_order = 100  # before the plain HTTP handler

    def http_open(self, req):
        headers = email.message.Message()
        headers["Content-Type"] = "text/plain"
        response = urllib.response.addinfourl(io.BytesIO(b"from the opener"), headers, req.full_url, 200)
        response.msg = "OK"
        return response


@pytest.fixture
def installed_opener():
    urllib.request.install_opener(urllib.request.build_opener(_CannedHandler()))
    yield
    urllib.request.install_opener(None)


class _FakeResponse:
    headers = {"Content-Type": "text/html"}

    def read(self, *args):
        return b"<p>from a replaced urlopen</p>"


def test_replaced_urlopen_is_called_with_url_none_and_30(engine, monkeypatch):
    calls = []

    def urlopen(*args, **kwargs):
        calls.append((args, kwargs))
        return _FakeResponse()

    monkeypatch.setattr(urllib.request, "urlopen", urlopen)
    url = "http://127.0.0.1:9/page"
    assert fetch(engine, url=url) == "from a replaced urlopen"
    assert calls == [((url, None, 30), {})]
    assert type(calls[0][0][2]) is int


def test_installed_opener_is_honoured(engine, installed_opener):
    assert fetch(engine, url="http://127.0.0.1:9/page") == "from the opener"


@pytest.mark.parametrize(
    "url, prefix",
    [
        ("/missing", "Error: HTTPError: HTTP Error 404: Not Found\n\nAt:\n"),
        ("not a url", "Error: ValueError: unknown url type: 'not a url'"),
        ("http://127.0.0.1:1/", "Error: URLError: <urlopen error [Errno 111] Connection refused>"),
    ],
)
def test_failures_are_ordinary_results(engine, site, url, prefix):
    if url.startswith("/"):
        url = site.base + url
    result = run_tool(engine, "WebFetch", {"url": url})
    assert result["content"].startswith(prefix)
    assert "is_error" not in result


def test_slow_server_times_out(engine, site, monkeypatch):
    # The tool asks for 30 seconds; the opener is wrapped to wait a fraction of one.
    monkeypatch.setattr(urllib.request.OpenerDirector, "open",
                        lambda self, url, data, timeout: _real_open(self, url, data, 0.2))
    result = run_tool(engine, "WebFetch", {"url": site.serve(b"late", hold=True)})
    assert result["content"].startswith("Error: TimeoutError: timed out")
    assert "is_error" not in result


@pytest.mark.parametrize(
    "input, message",
    [
        ({"url": 5}, "[json.exception.type_error.302] type must be string, but is number"),
        ({"url": "http://127.0.0.1:1/", "max_length": "10"}, "[json.exception.type_error.302] type must be number, but is string"),
        ({}, "[json.exception.out_of_range.403] key 'url' not found"),
    ],
)
def test_argument_errors(engine, input, message):
    assert run_tool(engine, "WebFetch", input) == {
        "content": "Error: " + message,
        "is_error": True,
        "tool_use_id": "t1",
        "type": "tool_result",
    }


def test_keyboard_interrupt_reaches_the_caller(engine, monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", interrupted)
    with pytest.raises(KeyboardInterrupt):
        engine.step([tool_use("WebFetch", {"url": "http://127.0.0.1:1/"})])


def test_ctrl_c_while_waiting_for_the_server(engine, site):
    url = site.serve(b"late", hold=True)
    main = threading.main_thread().ident
    timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.step([tool_use("WebFetch", {"url": url})])
    finally:
        timer.cancel()
