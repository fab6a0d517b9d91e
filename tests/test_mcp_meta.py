"""What MCP servers report beside results: progress, resources, tool metadata, instructions."""

import json
import subprocess
import sys

import pytest

import _quorvel
import quorvel
from conftest import collect, tool_use
from mcp_helpers import SDK_SERVER, call, scripted

TOOL = [{"name": "t"}]
RESOURCES = {"capabilities": {"resources": {}}, "protocolVersion": "2025-11-25", "serverInfo": {"name": "r"}}


def progress_steps(count, pause, **extra):
    return [step for _ in range(count) for step in ({"sleep": pause}, {"progress": 1, **extra})]


# ---- progress ----


@pytest.mark.parametrize("steps, max_timeout, content", [
    # Each report restarts the 1 s time-out: 2 s in all.
    (progress_steps(5, 0.4), None, "ok"),
    (progress_steps(8, 0.4), 1.5,
     "Error (MCP): MCP stdio read error: timed out after the max_timeout of 1.5 seconds waiting for a response"),
    # Reports for another request, or without a number, restart nothing.
    (progress_steps(5, 0.4, progressToken="other"), 30,
     "Error (MCP): MCP stdio read error: timed out after 1 seconds waiting for a response"),
    (progress_steps(5, 0.4, progress="half"), 30,
     "Error (MCP): MCP stdio read error: timed out after 1 seconds waiting for a response"),
    ([{"progress": 1}, {"sleep": 1.6}], 30,
     "Error (MCP): MCP stdio read error: timed out after 1 seconds without progress waiting for a response"),
], ids=["restarts", "max_timeout", "other-token", "no-number", "stalls"])
def test_progress_restarts_the_time_out(tmp_path, steps, max_timeout, content):
    log = tmp_path / "log"
    e = _quorvel.Engine(tools=False)
    heard = []
    if max_timeout is None:
        e.on_tool_progress = lambda *report: heard.append(report)  # asks for progress too
    e.add_mcp_server("srv", scripted(tools=TOOL, steps=steps, log=str(log)), timeout=1, max_timeout=max_timeout)
    assert call(e, "t")["content"] == content
    sent = json.loads(log.read_text().splitlines()[3])
    assert sent["params"]["_meta"] == {"progressToken": sent["id"]}
    assert heard == ([] if max_timeout else [("c1", "t", 1.0, None, "")] * 5)


def test_no_progress_token_unless_asked(tmp_path):
    log = tmp_path / "log"
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=TOOL, log=str(log)))
    call(e, "t")
    assert "_meta" not in log.read_text()


@pytest.mark.parametrize("max_timeout, error", [(0.5, ValueError), (float("inf"), ValueError), ("1", TypeError)])
def test_max_timeout_must_cover_the_time_out(max_timeout, error):
    with pytest.raises(error):
        _quorvel.Engine(tools=False).add_mcp_server("srv", scripted(tools=TOOL), timeout=1, max_timeout=max_timeout)


def test_progress_and_logs_reach_the_callback_whose_errors_are_reported(monkeypatch):
    steps = [{"progress": 1, "total": 4, "message": "one"}, {"log": "hello"}, {"log": {"n": 1}},
             {"progress": 2, "message": "x" * 10_000}]
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=TOOL, steps=steps), prefix="p_")
    heard = []
    e.on_tool_progress = lambda *report: heard.append(report)
    assert e.on_tool_progress is not None
    assert call(e, "p_t")["content"] == "ok"
    assert heard[:3] == [("c1", "p_t", 1.0, 4.0, "one"), ("c1", "p_t", None, None, "info: hello"),
                         ("c1", "p_t", None, None, 'info: {"n":1}')]
    assert heard[3][:4] == ("c1", "p_t", 2.0, None) and len(heard[3][4]) == 4096

    def broken(*report):
        raise ValueError("listener bug")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    e.on_tool_progress = broken
    assert call(e, "p_t", id="c2")["content"] == "ok"
    assert [str(r.exc_value) for r in reported] == ["listener bug"] * 4
    e.on_tool_progress = None
    with pytest.raises(TypeError):
        e.on_tool_progress = 3
    reported.clear()  # their tracebacks hold this frame, and so the engine and its server
    del e
    collect()


def test_agent_turns_progress_into_events():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=TOOL, steps=[{"progress": 3, "total": 10, "message": "m"}]))
    replies = iter([[tool_use("t", {}, "c1")], [{"type": "text", "text": "done"}]])
    events = []
    quorvel.Agent(lambda system, messages, tools: next(replies), engine=e, on_event=events.append).run("go")
    progress = [event for event in events if isinstance(event, quorvel.ToolProgress)]
    assert [(p.id, p.name, p.progress, p.total, p.message) for p in progress] == [("c1", "t", 3.0, 10.0, "m")]
    assert e.on_tool_progress is None


# ---- resources ----


@pytest.mark.parametrize("uri, content, is_error", [
    ("file:///a.txt", "[resource: file:///a.txt]\nhello", False),
    ("file:///b.png", "[resource: file:///b.png, image/png, 3 bytes]", False),
    ("file:///both", "[resource: file:///both]\none\n[resource: file:///both, 6 bytes]", False),
    ("file:///secret", "[content for the user only]", False),
    ("file:///none", 'Error (MCP): MCP resources/read error: {"code":-32002,"data":{"uri":"file:///none"},'
                     '"message":"Resource not found"}', True),
    (5, "Error (MCP): read_resource takes a uri, a string", True),
])
def test_read_resource(uri, content, is_error):
    resources = {
        "file:///a.txt": [{"uri": "file:///a.txt", "mimeType": "text/plain", "text": "hello"}],
        "file:///b.png": [{"uri": "file:///b.png", "mimeType": "image/png", "blob": "AAAA"}],
        "file:///both": [{"uri": "file:///both", "text": "one"}, {"uri": "file:///both", "blob": "AAAAAAAA"}],
        "file:///secret": [{"uri": "file:///secret", "text": "s", "annotations": {"audience": ["user"]}}],
    }
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=TOOL, result={"initialize": RESOURCES}, resources=resources), prefix="s_",
                     resources=True)
    assert e.tool_names == ["s_t", "s_read_resource"]
    result = call(e, "s_read_resource", {"uri": uri})
    assert (result["content"], result.get("is_error", False)) == (content, is_error)


def test_read_resource_only_when_asked_for_servers_that_offer_resources():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("plain", scripted(tools=TOOL), resources=True)
    e.add_mcp_server("unasked", scripted(tools=[{"name": "u"}], result={"initialize": RESOURCES}))
    # A server that lists its own read_resource keeps it; one with resources alone is kept.
    e.add_mcp_server("own", scripted(tools=[{"name": "read_resource"}], result={"initialize": RESOURCES}),
                     resources=True)
    e.add_mcp_server("bare", scripted(result={"initialize": RESOURCES}), prefix="b_", resources=True)
    assert e.tool_names == ["t", "u", "read_resource", "b_read_resource"]
    assert e.mcp_tool_info("read_resource")["server"] == "own"
    assert e.mcp_resources("plain") == []


def test_mcp_resources_follows_the_pages():
    pages = [{"resources": [{"uri": "a", "name": "A"}], "nextCursor": "1"},
             {"resources": [{"uri": "b", "name": "B"}, {"uri": "c", "name": "C"}], "nextCursor": "2"},
             {"resources": []}]
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=TOOL, result={"initialize": RESOURCES}, pages=pages))
    assert [r["uri"] for r in e.mcp_resources("srv")] == ["a", "b", "c"]
    with pytest.raises(ValueError, match="Unknown MCP server: nope"):
        e.mcp_resources("nope")


@pytest.mark.parametrize("pages, error", [
    ([{"resources": [], "nextCursor": str(i + 1)} for i in range(101)], "more than 100 pages"),
    ([{"resources": [], "nextCursor": "0"}], "the server repeated the cursor"),
])
def test_mcp_resources_bounds_the_pages(pages, error):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=TOOL, result={"initialize": RESOURCES}, pages=pages))
    with pytest.raises(RuntimeError, match=f"MCP resources/list error: {error}"):
        e.mcp_resources("srv")


# ---- metadata ----


def test_tool_info():
    tools = [{"name": "full", "title": "Full", "annotations": {"readOnlyHint": True, "destructiveHint": False},
              "outputSchema": {"type": "object", "properties": {"n": {"type": "integer"}}}},
             {"name": "old", "annotations": {"title": "Old style"}},
             {"name": "odd", "annotations": "not an object", "title": 5},
             {"name": "bare"}]
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=tools), prefix="x_")
    assert e.mcp_tool_info("x_full") == {"server": "srv", "name": "full", "title": "Full",
                                         "annotations": tools[0]["annotations"],
                                         "outputSchema": tools[0]["outputSchema"]}
    assert e.mcp_tool_info("x_old")["title"] == "Old style"
    assert e.mcp_tool_info("x_odd") == {"server": "srv", "name": "odd", "title": 5, "annotations": "not an object",
                                        "outputSchema": None}
    assert e.mcp_tool_info("x_bare") == {"server": "srv", "name": "bare", "title": None, "annotations": None,
                                         "outputSchema": None}
    for unknown in ("full", "Read"):
        with pytest.raises(ValueError, match=f"Unknown MCP tool: {unknown}"):
            e.mcp_tool_info(unknown)


@pytest.mark.parametrize("given, kept", [("Use t for everything.", "Use t for everything."), (None, None),
                                         (42, None), ("x" * 70_000, "x" * 65_536)])
def test_instructions(given, kept):
    init = {"protocolVersion": "2025-11-25", "capabilities": {}, "instructions": given}
    e = _quorvel.Engine("Base.", tools=False)
    e.add_mcp_server("srv", scripted(tools=TOOL, result={"initialize": init}))
    assert e.mcp_instructions("srv") == kept
    assert e.system_prompt == "Base."
    e.add_mcp_server("srv", scripted(tools=TOOL, result={"initialize": init}), instructions=True)
    assert e.system_prompt == ("Base." if kept is None else f"Base.\n\nInstructions from the MCP server 'srv':\n{kept}")
    e.system_prompt = ""
    assert e.system_prompt == ("" if kept is None else f"Instructions from the MCP server 'srv':\n{kept}")


USER = {"audience": ["user"]}


@pytest.mark.parametrize("content, text", [
    ([{"type": "text", "text": "for you"}, {"type": "text", "text": "for them", "annotations": USER}], "for you"),
    ([{"type": "image", "data": "AAAA", "annotations": USER}, {"type": "text", "text": "a",
                                                               "annotations": {"audience": ["user", "assistant"]}}],
     "a"),
    ([{"type": "text", "text": "hidden", "annotations": USER}], "[content for the user only]"),
    ([{"type": "text", "text": "odd", "annotations": {"audience": "user"}}], "odd"),
])
def test_content_for_the_user_only_is_left_out(content, text):
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=TOOL, result={"tools/call": {"content": content}}))
    assert call(e, "t")["content"] == text


def test_read_only_accepts_tools_that_say_so():
    tools = [{"name": "look", "annotations": {"readOnlyHint": True}},
             {"name": "touch", "annotations": {"readOnlyHint": False}},
             {"name": "odd", "annotations": {"readOnlyHint": "yes"}}, {"name": "plain"}]
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=tools, result={"initialize": RESOURCES}, resources={}), resources=True)
    e.permission = _quorvel.read_only
    verdicts = {name: call(e, name, {"uri": "u"} if name == "read_resource" else {}, id=name).get("is_error", False)
                for name in e.tool_names}
    assert verdicts == {"look": False, "touch": True, "odd": True, "plain": True, "read_resource": True}
    assert call(e, "touch", id="t2")["content"].startswith("Error: Permission denied: touch")
    # read_resource ran: its error is the server's answer, not a refusal.
    assert call(e, "read_resource", {"uri": "u"}, id="r2")["content"].startswith("Error (MCP): MCP resources/read")
    # Another hook, even one that calls read_only, decides for itself.
    e.permission = lambda name, input: _quorvel.read_only(name, input)
    assert call(e, "look", id="l2")["is_error"] is True


@pytest.mark.parametrize("transport", ["stdio", "sse"])
def test_sdk_server_logs_reach_the_callback(transport):
    """The official SDK's server: its log notifications, over stdio and in an HTTP call's event stream."""
    server = None
    if transport == "stdio":
        target = [*SDK_SERVER, "stdio"]
    else:
        server = subprocess.Popen([*SDK_SERVER, "http", "sse"], stdout=subprocess.PIPE, text=True)
        target = f"http://127.0.0.1:{int(server.stdout.readline())}/mcp"
    try:
        e = _quorvel.Engine(tools=False)
        e.add_mcp_server("sdk", target)
        heard = []
        e.on_tool_progress = lambda *report: heard.append(report)
        assert call(e, "chatty", {"text": "x"})["content"] == "done: x"
        assert heard == [("c1", "chatty", None, None, "info: working on x"),
                         ("c1", "chatty", None, None, "debug: still working")]
        assert e.mcp_tool_info("echo")["name"] == "echo"
        del e
        collect()
    finally:
        if server:
            server.terminate()
            server.wait(10)
            server.stdout.close()


def test_sdk_server_progress_restarts_the_time_out_over_http():
    """The official SDK's server reporting progress in an HTTP call's event stream: each report restarts the
    call's time-out there too (over stdio, the scripted server's cases above)."""
    server = subprocess.Popen([*SDK_SERVER, "http", "sse"], stdout=subprocess.PIPE, text=True)
    try:
        e = _quorvel.Engine(tools=False)
        e.add_mcp_server("sdk", f"http://127.0.0.1:{int(server.stdout.readline())}/mcp", timeout=1, max_timeout=30)
        heard = []
        e.on_tool_progress = lambda *report: heard.append(report)
        assert call(e, "steady", {"steps": 4, "pause": 0.6})["content"] == "steady"  # 2.4 s in all
        assert [report[2:4] for report in heard] == [(1.0, 4.0), (2.0, 4.0), (3.0, 4.0), (4.0, 4.0)]
        del e
        collect()
    finally:
        server.terminate()
        server.wait(10)
        server.stdout.close()
