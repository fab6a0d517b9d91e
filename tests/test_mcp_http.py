"""MCP servers reached by HTTP POST: scripted peers and one built with the official SDK."""

import contextlib
import json
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import _quorvel
import quorvel
from conftest import collect
from mcp_helpers import INIT_LINE, SDK_SERVER, LocalCA, call, ctrl_c_soon, eventually

TOOLS = [{"name": "t", "inputSchema": {"type": "object"}}]


def ok(text="ok", id=3):
    return {"jsonrpc": "2.0", "id": id, "result": {"content": [{"type": "text", "text": text}]}}


class Peer:
    """What the scripted server answers. Replies are (status, headers, body); a body is bytes,
    byte pieces in a list, written one by one with a pause between them before the connection
    closes, or a generator function whose pieces go out as chunks."""

    def __init__(self):
        self.requests = []  # (headers, raw body) of each POST in arrival order
        self.paths = []     # the path of each POST
        self.ports = []     # the client's port of each request: one per connection
        self.routes = {}    # method -> reply, or a callable taking the message
        self.moved = {}     # path -> where a POST to it is redirected (307)
        self.issued = 0     # sessions handed out ("sess-1", "sess-2", ...)
        self.known = set()  # sessions still known: any other one gets 404
        self.others = []    # (verb, path, headers) of requests other than POST
        self.token = None   # when set, a request without "Authorization: Bearer <token>" gets 401
        self.challenge = 'Bearer resource_metadata="https://as.example/prm", scope="read"'
        self.lost = 404, {}, b"unknown session"  # the answer to a session the server does not know
        self.streams = []   # replies to GET, taken in turn; then 405 (no GET stream offered)
        self.resume = None  # Last-Event-ID -> the reply to a GET that resumes a stream

    def reply(self, message, headers):
        method = message.get("method")  # None for the client's answers to our requests
        if method in self.routes:
            route = self.routes[method]
            return route(message) if callable(route) else route
        if self.token is not None and headers["Authorization"] != f"Bearer {self.token}":
            return 401, {"WWW-Authenticate": self.challenge}, b"not you"
        session = headers["Mcp-Session-Id"]
        if session is not None and session not in self.known:
            return self.lost
        if "id" not in message or method is None:
            return 202, {}, b""
        if method == "initialize":
            self.issued += 1
            self.known.add(f"sess-{self.issued}")
            result = {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "p"}}
            body = json_body({"jsonrpc": "2.0", "id": message["id"], "result": result})
            return 200, {"Mcp-Session-Id": f"sess-{self.issued}"}, body
        if method == "tools/list":
            return 200, {}, json_body({"jsonrpc": "2.0", "id": message["id"], "result": {"tools": TOOLS}})
        return 200, {}, json_body(ok(id=message["id"]))


def json_body(message):
    return json.dumps(message).encode()


def sse(*events, end="\n"):
    return "".join(event.replace("\n", end) + end for event in events).encode()


def start_peer(tls=None):
    """A scripted server on 127.0.0.1, over TLS when given an ssl context: (state, stop)."""
    state = Peer()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 0.2  # idle connections are closed soon

        def log_message(self, *args):
            pass

        def do_POST(self):
            raw = self.rfile.read(int(self.headers["Content-Length"]))
            state.requests.append((self.headers, raw))
            state.paths.append(self.path)
            state.ports.append(self.client_address[1])
            if self.path in state.moved:
                target = state.moved[self.path]
                self.respond(307, {"Location": target}, b"")
            else:
                self.respond(*state.reply(json.loads(raw), self.headers))

        def respond(self, status, headers, body):
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            if isinstance(body, bytes):
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if callable(body):  # streamed in chunks on a connection that stays open
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for piece in body():
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
                return
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            for piece in body:
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(0.02)

        def do_GET(self):
            state.others.append((self.command, self.path, self.headers))
            last = self.headers["Last-Event-ID"]
            if last is not None and state.resume:
                self.respond(*state.resume(last))
            elif state.streams:
                self.respond(*state.streams.pop(0))
            else:
                self.respond(405, {}, b"")

        def do_DELETE(self):
            state.others.append((self.command, self.path, self.headers))
            state.ports.append(self.client_address[1])
            self.respond(405, {}, b"")

    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a client that gave up waiting leaves the handler writing to a closed socket

    server = Server(("127.0.0.1", 0), Handler)
    if tls is not None:
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    server.block_on_close = False
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    scheme = "https" if tls else "http"
    state.url = f"{scheme}://127.0.0.1:{server.server_address[1]}/mcp"

    def stop():
        server.shutdown()
        server.server_close()

    return state, stop


@pytest.fixture
def peer(request, monkeypatch):
    """The scripted server over plain http, or over https (`@both_schemes`) with a certificate of a
    test CA that the transport is pointed at."""
    tls = None
    if getattr(request, "param", "http") == "https":
        ca = request.getfixturevalue("test_ca")
        monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)  # it would come first
        monkeypatch.setenv("SSL_CERT_FILE", ca.bundle)
        tls = ca.server_context()
    state, stop = start_peer(tls)
    yield state
    stop()


both_schemes = pytest.mark.parametrize("peer", ["http", "https"], indirect=True)


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return LocalCA(tmp_path_factory.mktemp("ca"))


def connect(peer, **kwargs):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", peer.url, **kwargs)
    return e


@both_schemes
def test_exchange_headers_and_session(peer):
    e = connect(peer)
    assert e.tool_names == ["t"]
    assert call(e, "t", {"a": 1})["content"] == "ok"
    assert call(e, "t", id="c2")["content"] == "ok"
    bodies = [raw.decode() for _, raw in peer.requests]
    assert bodies == [
        INIT_LINE,
        '{"jsonrpc":"2.0","method":"notifications/initialized"}',
        '{"id":2,"jsonrpc":"2.0","method":"tools/list"}',
        '{"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":1},"name":"t"}}',
        '{"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"t"}}',
    ]
    for i, (headers, _) in enumerate(peer.requests):
        assert headers["Content-Type"] == "application/json"
        assert headers["Accept"] == "application/json, text/event-stream"
        assert headers["Mcp-Session-Id"] == (None if i == 0 else "sess-1")
        assert headers["MCP-Protocol-Version"] == (None if i == 0 else "2024-11-05")


def test_connection_is_kept_and_renewed_after_the_server_closes_it(peer):
    e = connect(peer)
    for i in range(3):
        assert call(e, "t", id=f"a{i}")["content"] == "ok"
    time.sleep(0.4)  # the server drops the idle connection
    for i in range(3):
        assert call(e, "t", id=f"b{i}")["content"] == "ok"
    assert len(set(peer.ports[3:6])) == 1
    assert len(set(peer.ports[6:])) == 1 and peer.ports[6] != peer.ports[5]


def test_failed_notification_is_ignored(peer):
    peer.routes["notifications/initialized"] = (500, {}, b"oops")
    assert connect(peer).tool_names == ["t"]


def test_http_error_status_fails_the_connection(peer):
    peer.routes["tools/list"] = (404, {}, b"")
    with pytest.raises(RuntimeError) as info:
        connect(peer)
    assert str(info.value).startswith("MCP HTTP error: HTTPError: HTTP Error 404: Not Found")


def test_empty_bodies(peer):
    peer.routes["initialize"] = (200, {}, b"")
    peer.routes["tools/list"] = (202, {}, b"")
    e = connect(peer)
    assert e.tool_names == []


@both_schemes
def test_tool_call_time_out_then_ctrl_c(peer):
    def late(message):
        time.sleep(1.5)
        return 200, {}, json_body(ok(id=message["id"]))

    peer.routes["tools/call"] = late
    e = connect(peer, timeout=0.3)
    result = call(e, "t")
    assert result["content"].startswith("Error (MCP): MCP HTTP error: TimeoutError: timed out")
    assert result["is_error"] is True
    reason = "the client timed out waiting for the response"
    assert json.loads(peer.requests[-1][1]) == {"jsonrpc": "2.0", "method": "notifications/cancelled",
                                                "params": {"reason": reason, "requestId": 3}}

    e = connect(peer, timeout=30)
    with pytest.raises(KeyboardInterrupt), ctrl_c_soon():
        call(e, "t")
    assert json.loads(peer.requests[-1][1])["params"] == {"reason": "the user interrupted the request", "requestId": 3}


@pytest.mark.parametrize(
    "body, content",
    [
        (b"<html>busy</html>", "Error (MCP): MCP HTTP error: [json.exception.parse_error.101] parse error at line 1"),
        (b"[" * 5000 + b"]" * 5000, "Error (MCP): MCP HTTP error: message nested deeper than 1000 levels"),
    ],
)
def test_bad_bodies(peer, body, content):
    peer.routes["tools/call"] = (200, {}, body)
    result = call(connect(peer), "t")
    assert result["content"].startswith(content)
    assert result["is_error"] is True


def test_body_that_is_not_utf8_fails_as_python_decoding_does(peer):
    body = b'{"id":3,"result":"a\xe2\x82"}'
    peer.routes["tools/call"] = (200, {}, body)
    with pytest.raises(UnicodeDecodeError) as python:
        body.decode("utf-8")
    assert call(connect(peer), "t")["content"] == f"Error (MCP): MCP HTTP error: UnicodeDecodeError: {python.value}"


RESPONSE = json.dumps(ok("streamed"))
HALF = RESPONSE.index('"result"')  # a split between two tokens


@pytest.mark.parametrize(
    "body",
    [
        sse(f"event: message\ndata: {RESPONSE}\n"),
        sse(": keep-alive\n", "id: prime\ndata:\n", f"id: 7\ndata: {RESPONSE}\n", end="\r\n"),
        sse(f"data: {RESPONSE[:HALF]}\ndata: {RESPONSE[HALF:]}\n", end="\r"),
        [b"\xef\xbb", b"\xbfdata: " + RESPONSE[:HALF].encode(), RESPONSE[HALF:].encode() + b"\r", b"\n\r\n"],
        [f"data: {RESPONSE}".encode()],  # the stream ends without the blank line
        sse(
            'data: {"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}}\n',
            'data: {"jsonrpc":"2.0","id":99,"result":{}}\n',
            f"data: {RESPONSE}\n",
            'data: {"jsonrpc":"2.0","id":3,"result":"not this one"}\n',
        ),
    ],
    ids=["lf", "crlf-comment-empty-event", "cr-multiline", "pieces-bom-split-crlf", "no-final-blank", "noise"],
)
@both_schemes
def test_event_stream_answers(peer, body):
    peer.routes["tools/call"] = (200, {"Content-Type": "text/event-stream"}, body)
    assert call(connect(peer), "t")["content"] == "streamed"


@both_schemes
def test_server_requests_in_the_stream_are_answered(peer):
    ping = '{"jsonrpc":"2.0","id":"p1","method":"ping"}'
    sampling = '{"jsonrpc":"2.0","id":5,"method":"sampling/createMessage","params":{}}'
    body = sse(f"data: {ping}\n", f"data: {sampling}\n", f"data: {RESPONSE}\n")
    peer.routes["tools/call"] = (200, {"Content-Type": "text/event-stream; charset=utf-8"}, body)
    e = connect(peer)
    assert call(e, "t")["content"] == "streamed"
    answers = [json.loads(raw) for _, raw in peer.requests[4:]]
    assert answers == [
        {"id": "p1", "jsonrpc": "2.0", "result": {}},
        {"error": {"code": -32601, "message": "Method not found"}, "id": 5, "jsonrpc": "2.0"},
    ]


@both_schemes
def test_server_that_waits_for_the_answer_to_its_ping(peer):
    """The answer goes out while the response stream is still open."""
    answered = threading.Event()

    def stream(id):
        answered.clear()
        yield sse('data: {"jsonrpc":"2.0","id":"p1","method":"ping"}\n')
        yield sse(f"data: {json.dumps(ok('streamed', id))}\n") if answered.wait(5) else b""

    def route(message):
        if message.get("id") == "p1":
            answered.set()
        return 202, {}, b""

    peer.routes[None] = route
    peer.routes["tools/call"] = lambda m: (200, {"Content-Type": "text/event-stream"}, lambda: stream(m["id"]))
    e = connect(peer)
    assert call(e, "t")["content"] == "streamed"
    assert call(e, "t", id="c2")["content"] == "streamed"


def test_event_stream_without_the_response(peer):
    body = sse('data: {"jsonrpc":"2.0","method":"notifications/progress","params":{}}\n')
    peer.routes["tools/call"] = (200, {"Content-Type": "text/event-stream"}, body)
    assert call(connect(peer), "t")["content"] == (
        "Error (MCP): MCP HTTP error: the event stream ended without a response to request 3"
    )


def test_url_without_a_path(peer):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", peer.url.removesuffix("/mcp"))
    assert e.tool_names == ["t"]


def test_unreachable_server():
    with pytest.raises(RuntimeError, match="^MCP HTTP error: URLError: <urlopen error"):
        _quorvel.Engine(tools=False).add_mcp_server("srv", "http://127.0.0.1:9/mcp")


# ---- a server built with the official SDK, in its event-stream and its JSON mode ----


@pytest.fixture(scope="module", params=["sse", "json"])
def sdk_url(request):
    server = subprocess.Popen([*SDK_SERVER, "http", request.param], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        server.terminate()
        server.wait(10)
        server.stdout.close()


def test_sdk_server(sdk_url):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("sdk", sdk_url, timeout=1)
    assert e.tool_names == ["echo", "chatty", "boom", "pid", "slow", "steady"]
    assert call(e, "echo", {"text": "h\u00e9llo \u2713"})["content"] == "h\u00e9llo \u2713"
    assert call(e, "chatty", {"text": "x"})["content"] == "done: x"
    failed = call(e, "boom", {"reason": "r"})
    assert failed["content"] == "Error (MCP): Error executing tool boom: boom: r" and failed["is_error"] is True
    slow = call(e, "slow", {"seconds": 1.5})
    assert slow["content"].startswith("Error (MCP): MCP HTTP error: TimeoutError: timed out")
    assert call(e, "echo", {"text": "after"})["content"] == "after"


# ---- the transport's current revision: redirects, lost sessions, closing, headers ----


def posted_methods(peer, start=0):
    return [json.loads(raw).get("method") for _, raw in peer.requests[start:]]


@both_schemes
def test_redirect_to_the_same_origin_is_followed(peer):
    origin = peer.url.removesuffix("/mcp")
    peer.moved = {"/mcp": origin + "/mcp/", "/mcp/": "/v2/mcp"}
    e = connect(peer)
    assert call(e, "t")["content"] == "ok"
    assert peer.paths == ["/mcp", "/mcp/", "/v2/mcp", "/v2/mcp", "/v2/mcp", "/v2/mcp"]


@pytest.mark.parametrize("target", ["http://localhost:{port}/mcp/", "https://127.0.0.1:{port}/mcp/", "/mcp"])
def test_redirect_elsewhere_or_in_a_loop_is_not_followed(peer, target):
    peer.moved = {"/mcp": target.format(port=peer.url.split(":")[2].split("/")[0])}
    with pytest.raises(RuntimeError, match="^MCP HTTP error: HTTPError: HTTP Error 307: Temporary Redirect"):
        connect(peer)
    assert len(peer.paths) <= 10


@both_schemes
@pytest.mark.parametrize("lost", [(404, {}, b"unknown session"),
                                  (400, {}, b'{"error":{"message":"Bad Request: No valid session ID provided"}}')])
def test_lost_session_is_renewed_once(peer, lost):
    """404, or a 400 that names the session (a restarted server-everything answers so)."""
    peer.lost = lost
    e = connect(peer)
    peer.known.clear()  # the server restarted
    assert call(e, "t")["content"] == "ok"
    assert posted_methods(peer, 3) == ["tools/call", "initialize", "notifications/initialized", "tools/call"]
    assert [headers["Mcp-Session-Id"] for headers, _ in peer.requests[3:]] == ["sess-1", None, "sess-2", "sess-2"]

    peer.routes["tools/call"] = lost  # lost again at once: one new session only
    assert call(e, "t", id="c2")["content"].startswith(f"Error (MCP): MCP HTTP error: HTTPError: HTTP Error {lost[0]}")
    assert posted_methods(peer, 7) == ["tools/call", "initialize", "notifications/initialized", "tools/call"]


@both_schemes
def test_session_is_deleted_when_the_engine_goes(peer):
    e = connect(peer)
    call(e, "t")
    del e
    collect()
    assert [(verb, path, headers["Mcp-Session-Id"]) for verb, path, headers in peer.others if verb != "GET"] == [
        ("DELETE", "/mcp", "sess-1")]


@both_schemes
def test_headers_are_sent_and_secrets_kept_out_of_errors(peer):
    secret = {"Authorization": "Bearer s3cret", "X-Api-Key": "k3y"}
    e = connect(peer, headers=secret)
    assert all(headers["Authorization"] == "Bearer s3cret" and headers["X-Api-Key"] == "k3y"
               for headers, _ in peer.requests)
    peer.routes["tools/call"] = (401, {}, b"Bearer s3cret k3y is not welcome")
    assert "s3cret" not in call(e, "t")["content"]


@pytest.mark.parametrize(
    "headers, message",
    [
        ({"Authorization": "Bearer s3cret\r\nX-Evil: 1"}, "invalid value for header 'Authorization'"),
        ({"Bad Name": "s3cret"}, "invalid header name 'Bad Name'"),
        ({"Content-Type": "s3cret"}, "header 'Content-Type' is set by the transport"),
    ],
)
def test_bad_headers(peer, headers, message):
    with pytest.raises(ValueError) as info:
        connect(peer, headers=headers)
    assert str(info.value) == message and "s3cret" not in str(info.value)
    assert peer.requests == []


def test_stdio_options_are_refused_for_http(peer):
    with pytest.raises(ValueError, match="^env and cwd apply to stdio servers only$"):
        connect(peer, cwd="/")
    with pytest.raises(ValueError, match="^headers apply to HTTP servers only$"):
        _quorvel.Engine(tools=False).add_mcp_server("s", ["true"], headers={"A": "b"})


def test_through_a_proxy_the_interpreter_carries_the_exchange(peer, monkeypatch):
    """The peer is its own proxy: urllib makes every request, cancellation included."""
    monkeypatch.setenv("http_proxy", peer.url.removesuffix("/mcp"))
    monkeypatch.setattr(urllib.request, "_opener", None)  # urlopen's opener keeps the proxies it first saw
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)

    def late(message):
        time.sleep(1.5)
        return 200, {}, json_body(ok(id=message["id"]))

    peer.routes["tools/call"] = late
    e = connect(peer, headers={"X-Key": "k"})
    with pytest.raises(KeyboardInterrupt), ctrl_c_soon():
        call(e, "t")
    assert json.loads(peer.requests[-1][1])["params"] == {"reason": "the user interrupted the request", "requestId": 3}
    assert peer.paths[0] == peer.url and all(headers["X-Key"] == "k" for headers, _ in peer.requests)


# ---- https: what the authority vouches for ----


def test_https_with_an_unknown_authority_fails_clearly(test_ca, tmp_path, monkeypatch):
    state, stop = start_peer(test_ca.server_context())
    try:
        monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
        monkeypatch.setenv("SSL_CERT_FILE", LocalCA(tmp_path, "another CA").bundle)
        with pytest.raises(RuntimeError, match=r"^MCP HTTP error: URLError: <urlopen error SSL certificate problem"):
            connect(state)
        monkeypatch.setenv("CURL_CA_BUNDLE", test_ca.bundle)  # ahead of SSL_CERT_FILE
        assert connect(state).tool_names == ["t"]
    finally:
        stop()


# ---- authorization: auth= and MCPAuthRequired ----


@both_schemes
def test_bearer_token(peer):
    peer.token = "tok-1"
    with pytest.raises(quorvel.MCPAuthRequired) as info:
        connect(peer)
    assert str(info.value) == "MCP server srv requires authorization (HTTP 401)"
    assert isinstance(info.value, RuntimeError) and quorvel.MCPAuthRequired is _quorvel.MCPAuthRequired
    assert (info.value.challenge, info.value.resource_metadata) == (peer.challenge, "https://as.example/prm")

    e = connect(peer, auth="tok-1")
    assert call(e, "t")["content"] == "ok"
    peer.token = "tok-2"  # a fixed token cannot be renewed
    result = call(e, "t", id="c2")
    assert result["content"] == "Error (MCP): MCP server srv requires authorization (HTTP 401)"


def test_callable_token_is_asked_again_after_a_401(peer):
    tokens = iter(["tok-1", "tok-2", "tok-stale"])
    asked = []

    def source():
        asked.append(next(tokens))
        return asked[-1]

    peer.token = "tok-1"
    e = connect(peer, auth=source)
    peer.token = "tok-2"
    assert call(e, "t")["content"] == "ok"
    peer.token = "tok-3"  # a second 401 in a row with a fresh token fails the call
    assert call(e, "t", id="c2")["content"] == "Error (MCP): MCP server srv requires authorization (HTTP 401)"
    assert asked == ["tok-1", "tok-2", "tok-stale"]
    assert all("tok-" not in repr(m) for m in e.messages[2:])  # no token in what the model sees


def test_token_source_sees_each_refusal(peer):
    narrow = 'Bearer error="insufficient_scope", scope="read write"'

    class Source:
        calls = []

        def token(self, resource, status, challenge):
            self.calls.append((resource, status, challenge))
            return f"tok-{len(self.calls)}"

    def scoped(message):
        if peer.requests[-1][0]["Authorization"] != "Bearer tok-2":
            return 403, {"WWW-Authenticate": narrow}, b""
        return 200, {}, json_body(ok(id=message["id"]))

    peer.token = "tok-1"
    e = connect(peer, auth=Source())
    peer.token = None
    peer.routes["tools/call"] = scoped
    assert call(e, "t")["content"] == "ok"
    assert Source.calls == [(peer.url, 0, None), (peer.url, 403, narrow)]

    class Failing:
        def token(self, resource, status, challenge):
            raise LookupError("no grant for " + resource)

    with pytest.raises(LookupError, match="^no grant for http"):
        connect(peer, auth=Failing())


@pytest.mark.parametrize("auth, headers, error", [
    (5, None, TypeError),
    ("tok", {"authorization": "Bearer other"}, ValueError),
])
def test_bad_auth(peer, auth, headers, error):
    with pytest.raises(error):
        connect(peer, auth=auth, headers=headers)
    with pytest.raises(ValueError, match="^auth applies to HTTP servers only$"):
        _quorvel.Engine(tools=False).add_mcp_server("s", ["true"], auth="tok")


# ---- the GET stream and resumed streams ----

SSE = {"Content-Type": "text/event-stream"}


@both_schemes
def test_get_stream(peer):
    """A ping is answered, an elicitation refused at once, a tool list change relisted; the stream is
    opened again after `retry` from its last event id, and ends with the engine."""
    go, hold = threading.Event(), threading.Event()

    def stream():
        go.wait(10)
        yield sse('id: g1\ndata: {"jsonrpc":"2.0","id":"p1","method":"ping"}\n',
                  'data: {"jsonrpc":"2.0","id":"e1","method":"elicitation/create","params":{}}\n',
                  'data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"}\n', "retry: 50\n")
        hold.wait(10)

    def held():
        yield b": still here\n\n"
        hold.wait(10)

    peer.streams = [(200, SSE, stream), (200, SSE, held)]
    e = connect(peer)
    more = [*TOOLS, {"name": "u", "inputSchema": {"type": "object"}}]
    peer.routes["tools/list"] = lambda m: (200, {}, json_body({"jsonrpc": "2.0", "id": m["id"],
                                                               "result": {"tools": more}}))
    go.set()
    assert eventually(lambda: e.tool_names == ["t", "u"])
    answers = {m["id"]: m for m in (json.loads(raw) for _, raw in peer.requests) if "method" not in m}
    assert answers == {"p1": {"id": "p1", "jsonrpc": "2.0", "result": {}},
                       "e1": {"id": "e1", "jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found"}}}
    hold.set()  # the first stream ends: it is opened again from g1
    assert eventually(lambda: len(peer.others) == 2)
    verb, path, headers = peer.others[1]
    assert (verb, path, headers["Accept"], headers["Last-Event-ID"], headers["Mcp-Session-Id"]) == (
        "GET", "/mcp", "text/event-stream", "g1", "sess-1")
    del e
    collect()
    assert [verb for verb, _, _ in peer.others] == ["GET", "GET", "DELETE"]


def test_interpreter_exits_while_the_get_stream_is_open(sdk_url):
    code = f"import _quorvel\ne = _quorvel.Engine(tools=False)\ne.add_mcp_server('s', {sdk_url!r})\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")


@both_schemes
def test_stream_that_ends_before_its_response_is_resumed(peer):
    peer.routes["tools/call"] = (200, SSE, [sse("id: s1\nretry: 50\ndata:\n")])
    peer.resume = lambda last: (200, SSE, sse(f"id: s2\ndata: {RESPONSE}\n"))
    e = connect(peer)
    assert call(e, "t")["content"] == "streamed"
    resumed = [headers for verb, _, headers in peer.others if headers["Last-Event-ID"]]
    assert [(h["Last-Event-ID"], h["Mcp-Session-Id"]) for h in resumed] == [("s1", "sess-1")]

    peer.resume = lambda last: (200, SSE, [sse(f"id: {last}+\nretry: 10\ndata:\n")])  # never the response
    assert call(e, "t", id="c2")["content"] == (
        "Error (MCP): MCP HTTP error: the event stream ended without a response to request 4")
    resumed = [headers["Last-Event-ID"] for verb, _, headers in peer.others if headers["Last-Event-ID"]]
    assert resumed[1:] == ["s1", "s1+", "s1++", "s1+++", "s1++++"]


def test_https_through_a_proxy(test_ca, monkeypatch):
    """https_proxy from the environment: the exchange goes through the proxy's CONNECT tunnel."""
    import socket

    tunnels = []
    listener = socket.create_server(("127.0.0.1", 0))

    def pipe(source, sink):
        with contextlib.suppress(OSError):
            while data := source.recv(65536):
                sink.sendall(data)
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)

    def tunnel(client):
        with client:
            head = client.recv(65536).decode()
            tunnels.append(head.split()[:2])
            host, port = head.split()[1].rsplit(":", 1)
            with socket.create_connection((host, int(port))) as server:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                back = threading.Thread(target=pipe, args=(server, client), daemon=True)
                back.start()
                pipe(client, server)
                back.join()

    def accept():
        with contextlib.suppress(OSError):
            while True:
                threading.Thread(target=tunnel, args=(listener.accept()[0],), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    state, stop = start_peer(test_ca.server_context())
    try:
        for name in ("no_proxy", "NO_PROXY", "CURL_CA_BUNDLE"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("SSL_CERT_FILE", test_ca.bundle)
        monkeypatch.setenv("https_proxy", f"http://127.0.0.1:{listener.getsockname()[1]}")
        e = connect(state)
        assert call(e, "t")["content"] == "ok"
        assert tunnels[0] == ["CONNECT", state.url.split("/")[2]]
        del e
        collect()  # the engine's connections close, and with them the tunnels
    finally:
        stop()
        listener.close()
