"""The example model adapters against fake model servers on 127.0.0.1."""

import http.server
import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import _quorvel

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

from adapters import (  # noqa: E402
    BlocksAdapter,
    ChatAdapter,
    ConfigError,
    ModelAPIError,
    adapter_from_env,
    from_chat_reply,
    to_chat_messages,
    to_plain,
)

KEY = "sk-test-5ecret-key"


class FakeServer:
    """Records each request and answers with the next canned (status, body, headers)."""

    def __init__(self):
        self.requests = []
        self.replies = []
        self.release = threading.Event()  # a reply of status None waits for this
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                raw = self.rfile.read(length)
                server.requests.append({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                        "body": json.loads(raw) if raw else None})
                status, body, headers = server.replies.pop(0) if server.replies else (500, "no reply left", {})
                if status is None:
                    server.release.wait(10)
                    return
                data = body if isinstance(body, str) else json.dumps(body)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data.encode())))
                self.end_headers()
                self.wfile.write(data.encode())

            do_GET = do_POST  # a followed redirect arrives as a GET

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def reply(self, body, status=200, headers=None):
        self.replies.append((status, body, headers or {}))

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def _without_proxies(env):
    return {k: v for k, v in env.items() if not k.lower().endswith("_proxy")}


@pytest.fixture(autouse=True)
def _direct_connections(monkeypatch):
    """Requests to the fake servers must not go through a proxy set in the environment."""
    for name in set(os.environ) - set(_without_proxies(os.environ)):
        monkeypatch.delenv(name)


@pytest.fixture
def server():
    s = FakeServer()
    yield s
    s.close()


class Echo(_quorvel.ToolBase):
    """Answers with its input, and keeps every input it got."""

    def __init__(self):
        super().__init__()
        self.inputs = []

    def name(self):
        return "Echo"

    def description(self):
        return "Echo the text back."

    def input_schema(self):
        return {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}

    def call(self, input):
        self.inputs.append(input)
        return "echo: " + input["text"]


@pytest.fixture
def echo_engine():
    engine = _quorvel.Engine("Be brief.", tools=False, max_turns=5)
    tool = Echo()
    engine.register_tool(tool)
    engine.add("user", "Say hi through the tool.")
    return engine, tool  # the engine does not keep a Python tool object alive


def blocks_reply(*content):
    return {"id": "msg_1", "type": "message", "role": "assistant", "content": list(content),
            "stop_reason": "end_turn"}


def chat_reply(content=None, tool_calls=None):
    message = {"role": "assistant", "content": content}
    if tool_calls is not None:
        message["tool_calls"] = tool_calls
    return {"id": "c1", "object": "chat.completion", "choices": [{"index": 0, "message": message}]}


def chat_call(id, name, arguments):
    return {"id": id, "type": "function", "function": {"name": name, "arguments": arguments}}


def drive(engine, adapter):
    while not engine.step(adapter(engine.system_prompt, engine.messages, engine.tool_schemas())):
        pass


# -- content-block format ---------------------------------------------------------------


def test_blocks_request_shape_and_key_header(server, echo_engine):
    echo_engine, echo = echo_engine
    server.reply(blocks_reply({"type": "text", "text": "hello"}))
    adapter = BlocksAdapter(server.url("/v1/messages"), "m-1", KEY, max_tokens=321)
    content = adapter(echo_engine.system_prompt, echo_engine.messages, echo_engine.tool_schemas())

    assert content == [{"type": "text", "text": "hello"}]
    (req,) = server.requests
    assert (req["method"], req["path"]) == ("POST", "/v1/messages")
    assert req["body"] == {
        "model": "m-1",
        "max_tokens": 321,
        "system": "Be brief.",
        "messages": [{"content": "Say hi through the tool.", "role": "user"}],
        "tools": [{"name": "Echo", "description": "Echo the text back.",
                   "input_schema": {"type": "object", "properties": {"text": {"type": "string"}},
                                    "required": ["text"]}}],
    }
    headers = {k.lower(): v for k, v in req["headers"].items()}
    assert headers["x-api-key"] == KEY
    assert "authorization" not in headers
    assert headers["content-type"] == "application/json"


def test_blocks_two_turn_loop(server, echo_engine):
    echo_engine, echo = echo_engine
    server.reply(blocks_reply({"type": "text", "text": "Calling."},
                              {"type": "tool_use", "id": "tu_1", "name": "Echo", "input": {"text": "hi"}}))
    server.reply(blocks_reply({"type": "text", "text": "The tool said hi."}))
    drive(echo_engine, BlocksAdapter(server.url("/v1/messages"), "m-1", KEY))

    assert echo_engine.done and echo_engine.last_answer == "The tool said hi."
    assert echo.inputs == [{"text": "hi"}]
    second = server.requests[1]["body"]["messages"]
    assert [m["role"] for m in second] == ["user", "assistant", "user"]
    assert second[1]["content"][1] == {"id": "tu_1", "input": {"text": "hi"}, "name": "Echo", "type": "tool_use"}
    assert second[2]["content"] == [{"content": "echo: hi", "tool_use_id": "tu_1", "type": "tool_result"}]


def test_blocks_reply_without_content_is_an_error(server):
    server.reply({"type": "error", "error": {"message": "overloaded"}})
    with pytest.raises(ModelAPIError, match="no content array.*overloaded"):
        BlocksAdapter(server.url("/v1/messages"), "m", KEY)("", [], [])


# -- chat-completions format ------------------------------------------------------------


def test_chat_request_shape_and_bearer_key(server, echo_engine):
    echo_engine, echo = echo_engine
    server.reply(chat_reply("hello"))
    adapter = ChatAdapter(server.url("/v1/chat/completions"), "m-2", KEY, max_tokens=99)
    content = adapter(echo_engine.system_prompt, echo_engine.messages, echo_engine.tool_schemas())

    assert content == [{"type": "text", "text": "hello"}]
    (req,) = server.requests
    assert req["body"] == {
        "model": "m-2",
        "max_tokens": 99,
        "messages": [{"role": "system", "content": "Be brief."},
                     {"role": "user", "content": "Say hi through the tool."}],
        "tools": [{"type": "function", "function": {
            "name": "Echo", "description": "Echo the text back.",
            "parameters": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}}}],
    }
    headers = {k.lower(): v for k, v in req["headers"].items()}
    assert headers["authorization"] == f"Bearer {KEY}"
    assert "x-api-key" not in headers


def test_chat_two_turn_loop(server, echo_engine):
    echo_engine, echo = echo_engine
    server.reply(chat_reply(None, [chat_call("call_a", "Echo", '{"text": "hi"}'),
                                   chat_call("call_b", "Echo", '{"text": "yo"}')]))
    server.reply(chat_reply("Both echoed."))
    drive(echo_engine, ChatAdapter(server.url("/v1/chat/completions"), "m-2", KEY))

    assert echo_engine.done and echo_engine.last_answer == "Both echoed."
    assert echo.inputs == [{"text": "hi"}, {"text": "yo"}]
    assert echo_engine.messages[1]["content"] == [
        {"id": "call_a", "input": {"text": "hi"}, "name": "Echo", "type": "tool_use"},
        {"id": "call_b", "input": {"text": "yo"}, "name": "Echo", "type": "tool_use"},
    ]
    second = server.requests[1]["body"]["messages"]
    assert second[2:] == [
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_a", "type": "function", "function": {"name": "Echo", "arguments": '{"text": "hi"}'}},
            {"id": "call_b", "type": "function", "function": {"name": "Echo", "arguments": '{"text": "yo"}'}}]},
        {"role": "tool", "tool_call_id": "call_a", "content": "echo: hi"},
        {"role": "tool", "tool_call_id": "call_b", "content": "echo: yo"},
    ]


def test_chat_messages_from_engine_conversation():
    messages = [
        {"role": "user", "content": "task"},
        {"role": "assistant", "content": [
            {"type": "text", "text": "Looking."},
            {"type": "tool_use", "id": "c1", "name": "Read", "input": {"file_path": "a.txt"}},
            {"type": "tool_use", "id": "c2", "name": "Bash", "input": {"_raw": "{not json"}},
        ]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "c1", "content": "text of a"},
            {"type": "tool_result", "tool_use_id": "c2", "content": "Error: bad", "is_error": True},
            {"type": "text", "text": "and hurry"},
        ]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c3",
                                      "content": [{"type": "text", "text": "x"}, {"type": "text", "text": "y"}]}]},
    ]
    assert to_chat_messages("", messages) == [
        {"role": "user", "content": "task"},
        {"role": "assistant", "content": "Looking.", "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "Read", "arguments": '{"file_path": "a.txt"}'}},
            # arguments that did not parse are sent back as the model wrote them
            {"id": "c2", "type": "function", "function": {"name": "Bash", "arguments": "{not json"}}]},
        {"role": "tool", "tool_call_id": "c1", "content": "text of a"},
        {"role": "tool", "tool_call_id": "c2", "content": "Error: bad"},
        {"role": "user", "content": "and hurry"},
        {"role": "tool", "tool_call_id": "c3", "content": "xy"},
    ]


@pytest.mark.parametrize("arguments, expected", [
    ('{"a": 1}', {"a": 1}),
    ({"a": 1}, {"a": 1}),            # servers that send an object
    ("", {}),
    (None, {}),
    ("{not json", {"_raw": "{not json"}),
    ("[1, 2]", {"_raw": "[1, 2]"}),  # valid JSON, but not an object
])
def test_chat_arguments_become_tool_input(arguments, expected):
    (block,) = from_chat_reply(chat_reply(None, [chat_call("c1", "T", arguments)]))
    assert block == {"type": "tool_use", "id": "c1", "name": "T", "input": expected}


def test_chat_reply_text_parts_and_missing_or_repeated_ids():
    reply = chat_reply([{"type": "text", "text": "a"}, {"type": "text", "text": "b"}],
                       [{"type": "function", "function": {"name": "T", "arguments": "{}"}},
                        chat_call("same", "T", "{}"), chat_call("same", "T", "{}")])
    blocks = from_chat_reply(reply)
    assert blocks[0] == {"type": "text", "text": "ab"}
    ids = [b["id"] for b in blocks[1:]]
    assert ids[1] == "same" and len(set(ids)) == 3  # the engine rejects repeated ids


@pytest.mark.parametrize("reply, expected", [
    (chat_reply(None), [{"type": "text", "text": ""}]),
    (chat_reply(""), [{"type": "text", "text": ""}]),
])
def test_chat_empty_reply_still_finishes(reply, expected):
    assert from_chat_reply(reply) == expected


@pytest.mark.parametrize("reply", [{}, {"choices": []}, {"error": {"message": "bad model"}}])
def test_chat_reply_without_message_is_an_error(reply):
    with pytest.raises(ModelAPIError, match="choices"):
        from_chat_reply(reply)


# -- reply objects of client libraries --------------------------------------------------


class Dumped:
    """Like a pydantic model: model_dump(mode=...)."""

    def __init__(self, **fields):
        self.fields = fields
        self.modes = []

    def model_dump(self, mode="python"):
        self.modes.append(mode)
        return dict(self.fields)

    def __str__(self):
        return "Dumped(...)"


class OldDumped:
    """model_dump() without keyword arguments."""

    def __init__(self, **fields):
        self.fields = fields

    def model_dump(self):
        return dict(self.fields)


class ToDict:
    def __init__(self, **fields):
        self.fields = fields

    def to_dict(self):
        return dict(self.fields)


def test_to_plain_lets_the_engine_see_tool_use():
    text = Dumped(type="text", text="Calling.")
    reply = [text, OldDumped(type="tool_use", id="t1", name="Echo", input=ToDict(text="hi"))]
    plain = to_plain(reply)
    assert plain == [{"type": "text", "text": "Calling."},
                     {"type": "tool_use", "id": "t1", "name": "Echo", "input": {"text": "hi"}}]
    assert text.modes == ["json"]

    engine = _quorvel.Engine(tools=False)
    engine.register_tool(Echo())
    assert engine.step(plain) is False
    assert engine.messages[-1]["content"] == [{"content": "echo: hi", "tool_use_id": "t1", "type": "tool_result"}]


@pytest.mark.parametrize("value", ["s", 3, 2.5, True, None, b"x", {"a": (1, [2])}])
def test_to_plain_keeps_plain_values(value):
    expected = {"a": [1, [2]]} if isinstance(value, dict) else value
    assert to_plain(value) == expected


# -- errors, secrets and settings -------------------------------------------------------


def test_http_error_reports_status_and_body_without_the_key(server):
    server.reply({"error": {"message": f"invalid key {KEY}"}}, status=401)
    with pytest.raises(ModelAPIError) as info:
        ChatAdapter(server.url("/v1/chat/completions?key=" + KEY), "m", KEY)("", [], [])
    message = str(info.value)
    assert "HTTP 401" in message and "invalid key" in message
    assert KEY not in message


def test_redirect_is_not_followed(server):
    other = FakeServer()
    try:
        server.reply("", status=302, headers={"Location": other.url("/steal")})
        with pytest.raises(ModelAPIError, match="HTTP 302.*not followed"):
            BlocksAdapter(server.url("/v1/messages"), "m", KEY)("", [], [])
        assert other.requests == []
    finally:
        other.close()


@pytest.mark.parametrize("body, match", [("<html>oops</html>", "non-JSON"), ("[1]", "not an object")])
def test_reply_that_is_not_a_json_object(server, body, match):
    server.reply(body)
    with pytest.raises(ModelAPIError, match=match):
        BlocksAdapter(server.url("/v1/messages"), "m", KEY)("", [], [])


def test_timeout(server):
    server.reply(None, status=None)  # never answers
    with pytest.raises(ModelAPIError, match="did not answer within 0.2 s"):
        BlocksAdapter(server.url("/v1/messages"), "m", KEY, timeout=0.2)("", [], [])


def test_unreachable_server():
    with pytest.raises(ModelAPIError, match="cannot reach http://127.0.0.1:9/v1"):
        ChatAdapter("http://127.0.0.1:9/v1", "m", KEY, timeout=5)("", [], [])


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://host/x", "127.0.0.1:8080/v1", ""])
def test_only_http_urls(url):
    with pytest.raises(ConfigError, match="http:// or https://"):
        BlocksAdapter(url, "m", KEY)


ENV = {"QUORVEL_API_URL": "http://127.0.0.1:1/v1/messages", "QUORVEL_MODEL": "m", "QUORVEL_API_KEY": KEY}


@pytest.mark.parametrize("extra, cls", [
    ({}, BlocksAdapter),
    ({"QUORVEL_API_URL": "http://127.0.0.1:1/v1/chat/completions"}, ChatAdapter),
    ({"QUORVEL_API_URL": "http://127.0.0.1:1/v1/chat/completions", "QUORVEL_API_STYLE": "blocks"}, BlocksAdapter),
    ({"QUORVEL_API_STYLE": "CHAT"}, ChatAdapter),
])
def test_from_env_picks_the_style(extra, cls):
    adapter = adapter_from_env({**ENV, **extra})
    assert type(adapter) is cls
    assert KEY not in repr(adapter)


def test_from_env_settings_reach_the_request(server):
    server.reply(blocks_reply({"type": "text", "text": "ok"}))
    adapter = adapter_from_env({**ENV, "QUORVEL_API_URL": server.url("/v1/messages"),
                                "QUORVEL_API_AUTH_HEADER": "Authorization", "QUORVEL_MAX_TOKENS": "77",
                                "QUORVEL_API_HEADERS": '{"X-Api-Version": "7"}'})
    adapter("", [], [])
    (req,) = server.requests
    headers = {k.lower(): v for k, v in req["headers"].items()}
    assert headers["authorization"] == f"Bearer {KEY}" and headers["x-api-version"] == "7"
    assert req["body"]["max_tokens"] == 77


@pytest.mark.parametrize("env, match", [
    ({}, "QUORVEL_API_URL, QUORVEL_MODEL"),
    ({"QUORVEL_API_URL": "http://h/v1"}, "missing environment variable QUORVEL_MODEL"),
    ({**ENV, "QUORVEL_API_STYLE": "soap"}, "blocks' or 'chat'"),
    ({**ENV, "QUORVEL_API_TIMEOUT": "soon"}, "QUORVEL_API_TIMEOUT must be a number"),
    ({**ENV, "QUORVEL_MAX_TOKENS": "0"}, "QUORVEL_MAX_TOKENS must be positive"),
    ({**ENV, "QUORVEL_API_HEADERS": '{"Authorization": 5}'}, "JSON object of header names"),
    ({**ENV, "QUORVEL_API_HEADERS": "token=abc"}, "JSON object of header names"),
])
def test_from_env_errors(env, match):
    with pytest.raises(ConfigError, match=match):
        adapter_from_env(env)


# -- the runnable agent -----------------------------------------------------------------


def run_agent(env, *args, cwd):
    clean = {k: v for k, v in _without_proxies(os.environ).items() if not k.startswith("QUORVEL_")}
    return subprocess.run([sys.executable, str(EXAMPLES / "agent.py"), *args], env={**clean, **env},
                          cwd=cwd, capture_output=True, text=True, timeout=60)


def test_agent_runs_a_session(server, tmp_path):
    server.reply(chat_reply("Let me look.", [chat_call("c1", "NoSuchTool", '{"x": 1}')]))
    server.reply(chat_reply("All done."))
    result = run_agent({**ENV, "QUORVEL_API_URL": server.url("/v1/chat/completions")}, "do", "it", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "user: do it" in out
    assert "assistant: -> NoSuchTool({'x': 1})" in out
    assert "<- 'Error: Unknown tool: NoSuchTool' [error]" in out
    assert out.rstrip().splitlines()[-2] == "answer: All done."
    assert KEY not in out + result.stderr
    assert str(tmp_path) in server.requests[0]["body"]["messages"][0]["content"]


def test_agent_reports_missing_settings_and_failed_calls(server, tmp_path):
    missing = run_agent({}, "task", cwd=tmp_path)
    assert missing.returncode == 2
    assert "missing environment variables QUORVEL_API_URL, QUORVEL_MODEL" in missing.stderr

    server.reply({"error": f"bad key {KEY}"}, status=403)
    failed = run_agent({**ENV, "QUORVEL_API_URL": server.url("/v1/messages")}, "task", cwd=tmp_path)
    assert failed.returncode == 1
    assert "model call failed" in failed.stderr and "HTTP 403" in failed.stderr
    assert KEY not in failed.stdout + failed.stderr
