"""MCP servers spoken to over a child process's standard streams."""

import os
import signal
import sys

import pytest

import _quorvel
from conftest import collect
from mcp_helpers import INIT_LINE, SDK_SERVER, SERVERS, alive, call, ctrl_c_soon, read_pid, scripted


def test_exact_lines_ids_and_tool_entries(tmp_path):
    log = tmp_path / "log"
    tools = [
        {"name": "full", "description": "d", "inputSchema": {"type": "object", "properties": {"x": {"type": "integer"}}}},
        {"name": "bare"},
    ]
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(log=str(log), tools=tools))
    lines = log.read_bytes().decode().splitlines(keepends=True)
    assert lines == [
        INIT_LINE + "\n",
        '{"jsonrpc":"2.0","method":"notifications/initialized"}\n',
        '{"id":2,"jsonrpc":"2.0","method":"tools/list"}\n',
    ]
    assert e.tool_names == ["full", "bare"]
    assert e.tool_schemas() == [
        {"name": "full", "description": "d", "input_schema": tools[0]["inputSchema"]},
        {"name": "bare", "description": "", "input_schema": {"type": "object", "properties": {}, "required": []}},
    ]
    assert call(e, "bare") == {"content": "ok", "tool_use_id": "c1", "type": "tool_result"}
    assert call(e, "full", {"x": 1}, id="c2")["content"] == "ok"
    lines = log.read_bytes().decode().splitlines()
    assert lines[3:] == [
        '{"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"bare"}}',
        '{"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"x":1},"name":"full"}}',
    ]


TEXT = {"type": "text", "text": "a"}
IMAGE = {"type": "image", "data": "AAAA" * 1000, "mimeType": "image/png"}


@pytest.mark.parametrize(
    "result, text",
    [
        ({"content": [TEXT, {"type": "image", "data": "AA=="}, {"type": "text", "text": "b"}, {"type": "text", "text": "c"}]},
         "a\n[image: 1 byte]\nbc"),
        ({"content": [{"type": "image", "data": "AAAA" * 1000 + "AA==", "mimeType": "image/png"}]},
         "[image: image/png, 3,001 bytes]"),
        ({"content": [{"type": "audio", "data": "AAAA\nAAA=", "mimeType": "audio/wav"}, TEXT]},
         "[audio: audio/wav, 5 bytes]\na"),
        ({"content": [TEXT, {"type": "resource", "resource": {"uri": "file:///n.txt", "text": "note\n"}}, TEXT]},
         "a\n[resource: file:///n.txt]\nnote\na"),
        # A resource's text never runs into the next block's.
        ({"content": [{"type": "resource", "resource": {"uri": "file:///n.txt", "text": "note"}}, TEXT, TEXT]},
         "[resource: file:///n.txt]\nnote\naa"),
        ({"content": [{"type": "resource", "resource": {"uri": "file:///b", "mimeType": "x/y", "blob": "AAAA"}}]},
         "[resource: file:///b, x/y, 3 bytes]"),
        ({"content": [{"type": "resource_link", "uri": "file:///r.pdf", "name": "report", "mimeType": "x/y"}]},
         "[resource_link: report, file:///r.pdf]"),
        ({"content": [{"type": "video", "url": "v"}]}, '{"type":"video","url":"v"}'),
        ({"content": [], "structuredContent": {"b": 1, "a": [1, 2]}}, '{"a":[1,2],"b":1}'),
        ({"content": [TEXT], "structuredContent": {"b": 1}}, "a"),
        # Beside any block other than text, structured content (which may repeat the
        # base64 data, as read_media_file's does) is left out.
        ({"content": [{"type": "image", "data": ""}], "structuredContent": {"b": 1}}, "[image: 0 bytes]"),
        ({"content": [IMAGE], "structuredContent": {"content": [IMAGE]}}, "[image: image/png, 3,000 bytes]"),
        ({"content": [{"type": "text", "text": ""}, {"type": "resource", "resource": {"uri": "u", "blob": "AAAA"}}],
          "structuredContent": {"blob": "AAAA"}}, "[resource: u, 3 bytes]"),
        ({"content": []}, '{"content":[]}'),
        ({"content": "not a list"}, '{"content":"not a list"}'),
    ],
)
def test_result_text(result, text):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], result={"tools/call": result}))
    assert call(e, "t") == {"content": text, "tool_use_id": "c1", "type": "tool_result"}


@pytest.mark.parametrize(
    "result, text",
    [
        ({"content": [{"type": "text", "text": "it failed"}], "isError": True}, "Error (MCP): it failed"),
        ({"isError": True}, 'Error (MCP): {"isError":true}'),
    ],
)
def test_result_flagged_as_error(result, text):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], result={"tools/call": result}))
    assert call(e, "t") == {"content": text, "is_error": True, "tool_use_id": "c1", "type": "tool_result"}


@pytest.mark.parametrize(
    "raw, content",
    [
        ('{"jsonrpc":"2.0","id":3}', "{}"),  # no result at all
        ('{"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"a\xffb"}]}}', "a\ufffdb"),
        ('{"jsonrpc":"2.0","id":3,"result":{"content":[7]}}', "Error (MCP): [json.exception.type_error.306]"),
    ],
)
def test_odd_tools_call_answers(raw, content):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], raw={"tools/call": raw}))
    assert call(e, "t")["content"].startswith(content)


def test_deeply_nested_answer_is_refused():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], deep=100_000))
    assert call(e, "t")["content"] == (
        "Error (MCP): MCP invalid JSON response: message nested deeper than 1000 levels | raw: " + "[" * 200
    )


@pytest.mark.parametrize(
    "method, message",
    [
        ("initialize", 'MCP initialize error: {"code":-32000,"message":"no"}'),
        ("tools/list", 'MCP tools/list error: {"code":-32000,"message":"no"}'),
    ],
)
def test_error_member_fails_the_connection(method, message):
    e = _quorvel.Engine(tools=False)
    with pytest.raises(RuntimeError) as info:
        e.add_mcp_server("srv", scripted(errors={method: {"code": -32000, "message": "no"}}))
    assert str(info.value) == message
    assert e.tool_names == []


def test_error_member_in_tool_call():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], errors={"tools/call": {"code": 1, "message": "bad"}}))
    assert call(e, "t") == {
        "content": 'Error (MCP): MCP tools/call error: {"code":1,"message":"bad"}',
        "is_error": True,
        "tool_use_id": "c1",
        "type": "tool_result",
    }


def test_greeting_that_is_not_json():
    with pytest.raises(RuntimeError) as info:
        _quorvel.Engine(tools=False).add_mcp_server("srv", scripted(greeting="Hello from the server"))
    text = str(info.value)
    assert text.startswith("MCP invalid JSON response: [json.exception.parse_error.101]")
    assert " | raw: Hello from the server" in text


@pytest.mark.parametrize(
    "command, message",
    [
        (["no-such-mcp-server-q7"],
         "Failed to start MCP server process: FileNotFoundError: [Errno 2] No such file or directory: "
         "'no-such-mcp-server-q7'"),
        (["/"], "Failed to start MCP server process: PermissionError: [Errno 13] Permission denied: '/'"),
        ([], "Failed to start MCP server process: IndexError: list index out of range"),
        (["a\0b"], "Failed to start MCP server process: ValueError: embedded null byte"),
    ],
)
def test_start_failures(command, message):
    with pytest.raises(RuntimeError) as info:
        _quorvel.Engine(tools=False).add_mcp_server("srv", command)
    assert str(info.value) == message


def test_server_that_exits_at_once():
    with pytest.raises(RuntimeError) as info:
        _quorvel.Engine(tools=False).add_mcp_server("srv", scripted(exit=True))
    text = str(info.value)
    assert text == "MCP server closed stdout (process may have crashed)" or text.startswith(
        "MCP stdio write error: BrokenPipeError: [Errno 32] Broken pipe"
    )


@pytest.mark.parametrize("bad", [[1], ["python3", None]])
def test_command_must_be_strings(bad):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        _quorvel.Engine(tools=False).add_mcp_server("srv", bad)


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf")])
def test_timeout_must_be_positive(timeout):
    with pytest.raises(ValueError, match="timeout must be a positive number of seconds"):
        _quorvel.Engine(tools=False).add_mcp_server("srv", scripted(), timeout=timeout)


def test_no_tools_closes_the_connection_before_returning(tmp_path):
    pidfile = tmp_path / "pid"
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(pidfile=str(pidfile)))
    assert e.tool_names == []
    assert not alive(read_pid(pidfile))


def test_messages_before_the_response(tmp_path):
    """Log lines, the server's own requests and stale answers are not taken as the response."""
    log = tmp_path / "log"
    before = [
        '{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hi"}}',
        '{"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}',
        '{"jsonrpc":"2.0","id":"srv-1","method":"ping"}',
        '{"jsonrpc":"2.0","id":9,"method":"roots/list"}',
        '{"jsonrpc":"2.0","id":99,"result":{"content":[{"type":"text","text":"stale"}]}}',
        "",
    ]
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(log=str(log), tools=[{"name": "t"}], before=before))
    assert e.tool_names == ["t"]
    assert call(e, "t")["content"] == "ok"
    assert call(e, "t", id="c2")["content"] == "ok"
    del e  # the server reads to the end of its input before it exits
    collect()
    answers = [line for line in log.read_text().splitlines() if '"method"' not in line]
    ping = '{"id":"srv-1","jsonrpc":"2.0","result":{}}'
    roots = '{"error":{"code":-32601,"message":"Method not found"},"id":9,"jsonrpc":"2.0"}'
    assert answers == [ping, roots] * 4  # initialize, tools/list and two calls


def test_chatty_stderr_does_not_stall_the_server(capfd):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(stderr=300_000, tools=[{"name": "t"}]))
    assert call(e, "t")["content"] == "ok"
    assert "e" * 1000 in capfd.readouterr().err


def test_large_answer():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], big=3_000_000))
    assert call(e, "t")["content"] == "x" * 3_000_000


def test_timeout_then_ctrl_c_while_waiting():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], hang=["tools/call"]), timeout=0.3)
    result = call(e, "t")
    assert result["content"] == "Error (MCP): MCP stdio read error: timed out after 0.3 seconds waiting for a response"
    assert result["is_error"] is True

    e.add_mcp_server("srv2", scripted(tools=[{"name": "u"}], hang=["tools/call"]), timeout=60)
    with pytest.raises(KeyboardInterrupt), ctrl_c_soon():
        result = call(e, "u", id="c2")
        pytest.fail(f"the call ended before Ctrl-C: {result}")


@pytest.mark.parametrize("ignore_eof", [False, True])
def test_shutdown_leaves_no_process_behind(tmp_path, ignore_eof):
    """Closing stdin ends a polite server; a stubborn one and its children get signalled."""
    pidfile, grandchild = tmp_path / "pid", tmp_path / "grandchild"
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], pidfile=str(pidfile), grandchild=str(grandchild),
                                     ignore_eof=ignore_eof))
    server, child = read_pid(pidfile), read_pid(grandchild)
    assert alive(server) and alive(child)
    del e
    collect()
    assert not alive(server)
    assert not alive(child)
    with pytest.raises(ChildProcessError):
        os.waitpid(server, os.WNOHANG)  # already reaped


def test_example_server():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("example", [sys.executable, str(SERVERS.parent.parent / "examples" / "mcp_server.py")])
    assert e.tool_names == ["word_count", "add"]
    assert call(e, "word_count", {"text": "a b\nc"})["content"] == "2 lines, 3 words, 5 characters"
    assert call(e, "add", {"a": 2, "b": 3.5}, id="c2")["content"] == "5.5"


# ---- a server built with the official SDK ----


@pytest.fixture(scope="module")
def sdk_engine():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("sdk", [*SDK_SERVER, "stdio"])
    yield e
    del e
    collect()


def test_sdk_server_tools(sdk_engine):
    e = sdk_engine
    assert e.tool_names == ["echo", "chatty", "boom", "pid", "slow", "steady"]
    schema = e.tool_schemas()[0]
    assert schema["description"] == "Return the text unchanged."
    assert schema["input_schema"]["properties"]["text"]["type"] == "string"
    assert call(e, "echo", {"text": "h\u00e9llo \u2713"}) == {"content": "h\u00e9llo \u2713", "tool_use_id": "c1",
                                                              "type": "tool_result"}
    # logs through the context first: the log notifications are not the answer
    assert call(e, "chatty", {"text": "x"})["content"] == "done: x"
    failed = call(e, "boom", {"reason": "r"})
    assert failed["content"] == "Error (MCP): Error executing tool boom: boom: r" and failed["is_error"] is True


def test_sdk_server_abandoned_call_is_skipped(sdk_engine):
    """Ctrl-C abandons a call; its late answer does not become the next call's result."""
    with pytest.raises(KeyboardInterrupt), ctrl_c_soon():
        call(sdk_engine, "slow", {"seconds": 1})
    assert call(sdk_engine, "echo", {"text": "after"}, id="c2")["content"] == "after"
    assert call(sdk_engine, "slow", {"seconds": 0}, id="c3")["content"] == "slept"


def test_killed_server_gives_an_error_result_not_a_hang():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("sdk", [*SDK_SERVER, "stdio"], timeout=20)
    pid = int(call(e, "pid")["content"])
    os.kill(pid, signal.SIGKILL)
    for id in ("c2", "c3"):
        result = call(e, "echo", {"text": "x"}, id=id)
        assert result["is_error"] is True
        assert result["content"] in (
            "Error (MCP): MCP server closed stdout (process may have crashed)",
            "Error (MCP): MCP stdio write error: BrokenPipeError: [Errno 32] Broken pipe",
        )
    del e
    collect()
    assert not alive(pid)
