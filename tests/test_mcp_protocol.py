"""The MCP exchange beyond one list and one call, against scripted stdio servers: paged
tool lists, the protocol revision, cancellation, changing tool lists, and several servers."""

import json
import time

import pytest

import _quorvel
from mcp_helpers import INIT_LINE, alive, call, ctrl_c_soon, read_pid, scripted

LIST_CHANGED = '{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}'


def tools(*names):
    return {"tools": [{"name": name} for name in names]}


def logged(log):
    return [json.loads(line) for line in log.read_text().splitlines()]


def test_every_page_of_tools_is_read(tmp_path):
    log = tmp_path / "log"
    pages = [{**tools("a", "b"), "nextCursor": "p2"}, {**tools("c"), "nextCursor": "p3"}, {**tools("d"), "nextCursor": ""}]
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(log=str(log), lists=pages))
    assert e.tool_names == ["a", "b", "c", "d"]
    assert call(e, "d")["content"] == "ok"
    requests = [m for m in logged(log) if m.get("method") in ("tools/list", "tools/call")]
    assert [(m["id"], m.get("params", {}).get("cursor")) for m in requests] == [(2, None), (3, "p2"), (4, "p3"), (5, None)]


@pytest.mark.parametrize(
    "script, message",
    [
        ({"lists": [{"nextCursor": "x"}, {"nextCursor": "y"}, {"nextCursor": "x"}]},
         'MCP tools/list error: the server repeated the cursor "x"'),
        ({"lists": [{"nextCursor": {"page": 1}}]}, 'MCP tools/list error: the server repeated the cursor {"page":1}'),
        ({"endless": True}, "MCP tools/list error: more than 1000 pages"),
    ],
    ids=["repeated", "repeated-object", "endless"],
)
def test_paging_that_never_ends_fails(script, message):
    with pytest.raises(RuntimeError) as info:
        _quorvel.Engine(tools=False).add_mcp_server("srv", scripted(**script))
    assert str(info.value) == message


@pytest.mark.parametrize("version", ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"])
def test_accepted_protocol_versions(version):
    init = {"protocolVersion": version, "capabilities": {}, "serverInfo": {"name": "s"}}
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], result={"initialize": init}))
    assert call(e, "t")["content"] == "ok"


@pytest.mark.parametrize("version, shown", [("2026-07-28", '"2026-07-28"'), ("1.0", '"1.0"'), (20241105, '"20241105"')])
def test_unsupported_protocol_version(tmp_path, version, shown):
    log = tmp_path / "log"
    init = {"protocolVersion": version, "capabilities": {}}
    with pytest.raises(RuntimeError) as info:
        _quorvel.Engine(tools=False).add_mcp_server("srv", scripted(log=str(log), result={"initialize": init}))
    assert str(info.value) == (
        f"MCP initialize error: unsupported protocol version {shown} in the server's answer to this client's \"2025-11-25\""
    )
    assert log.read_text() == INIT_LINE + "\n"  # nothing follows the handshake


def wait_for(predicate, seconds=10):
    """Polls until predicate() holds (a generous bound, not a timed assertion)."""
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.02)


@pytest.mark.parametrize("how", ["time-out", "ctrl-c"])
def test_abandoned_call_is_cancelled(tmp_path, how):
    log = tmp_path / "log"
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(log=str(log), tools=[{"name": "t"}], hang=["tools/call"]),
                     timeout=0.3 if how == "time-out" else 30)
    if how == "time-out":
        assert call(e, "t")["is_error"] is True
        reason = "the client timed out waiting for the response"
    else:
        with pytest.raises(KeyboardInterrupt), ctrl_c_soon():
            call(e, "t")
        reason = "the user interrupted the request"
    cancelled = {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"reason": reason, "requestId": 3}}
    wait_for(lambda: cancelled in logged(log))


def test_handshake_is_never_cancelled(tmp_path):
    log = tmp_path / "log"
    with pytest.raises(RuntimeError, match="timed out"):
        _quorvel.Engine(tools=False).add_mcp_server("srv", scripted(log=str(log), hang=["initialize"]), timeout=0.3)
    assert log.read_text() == INIT_LINE + "\n"


def test_tool_list_change_announced_between_calls(tmp_path):
    log = tmp_path / "log"
    ping = '{"jsonrpc":"2.0","id":"p9","method":"ping"}'
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(log=str(log), lists=[tools("t"), tools("t", "u")],
                                     after={"tools/call": ["not json", ping, LIST_CHANGED]}))
    assert e.tool_names == ["t"]
    assert call(e, "t")["content"] == "ok"
    # the notice comes after the answer: a lookup once it is there lists again
    wait_for(lambda: e.tool_names == ["t", "u"])
    assert call(e, "u", id="c2")["content"] == "ok"
    assert {"id": "p9", "jsonrpc": "2.0", "result": {}} in logged(log)


def test_refresh_mcp():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("a", scripted(lists=[tools("t"), tools("t", "u"), tools()]))
    e.add_mcp_server("b", scripted(lists=[tools("v"), tools("w")]))
    e.refresh_mcp("a")
    assert e.tool_names == ["t", "u", "v"]
    e.refresh_mcp()
    assert e.tool_names == ["w"]  # a server that lists nothing now stays connected
    with pytest.raises(ValueError, match="^Unknown MCP server: c$"):
        e.refresh_mcp("c")


def test_refresh_failure_keeps_the_tools():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("a", scripted(lists=[tools("t"), {"nextCursor": "x"}, {"nextCursor": "x"}]))
    with pytest.raises(RuntimeError, match="repeated the cursor"):
        e.refresh_mcp("a")
    assert e.tool_names == ["t"]


def test_adding_a_name_again_replaces_and_closes_the_server(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}, {"name": "u"}], pidfile=str(first)))
    e.add_mcp_server("other", scripted(tools=[{"name": "x"}]))
    with pytest.raises(RuntimeError):
        e.add_mcp_server("srv", scripted(exit=True))  # a failed replacement changes nothing
    assert e.tool_names == ["t", "u", "x"]
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], pidfile=str(second)))
    assert e.tool_names == ["x", "t"]
    assert not alive(read_pid(first)) and alive(read_pid(second))
    assert call(e, "t")["content"] == "ok"


def test_prefix_and_clash_warning(tmp_path):
    log = tmp_path / "log"
    e = _quorvel.Engine()
    e.add_mcp_server("a", scripted(tools=[{"name": "t"}], result={"tools/call": {"content": [{"type": "text", "text": "A"}]}}))
    with pytest.warns(RuntimeWarning) as caught:
        e.add_mcp_server("b", scripted(tools=[{"name": "t"}, {"name": "Read"}, {"name": "z"}]))
    assert len(caught) == 1
    assert str(caught[0].message) == (
        "MCP server 'b' lists tools whose names are taken already: t, Read (a prefix tells them apart)"
    )
    assert call(e, "t")["content"] == "A"

    e.add_mcp_server("b", scripted(log=str(log), tools=[{"name": "t"}, {"name": "Read"}]), prefix="b_")
    assert e.tool_names[-3:] == ["t", "b_t", "b_Read"]
    assert e.tool_schemas()[-1]["name"] == "b_Read"
    assert call(e, "b_t", id="c2")["content"] == "ok"
    assert logged(log)[-1]["params"] == {"arguments": {}, "name": "t"}


def test_env_and_cwd(tmp_path, monkeypatch):
    monkeypatch.setenv("QV_KEPT", "kept")
    monkeypatch.setenv("QV_REPLACED", "old")
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("srv", scripted(tools=[{"name": "t"}], report=True), cwd=str(tmp_path),
                     env={"QV_REPLACED": "new", "QV_ADDED": "caf\u00e9"})
    report = json.loads(call(e, "t")["content"])
    assert report["cwd"] == str(tmp_path)
    env = report["env"]
    assert (env["QV_KEPT"], env["QV_REPLACED"], env["QV_ADDED"]) == ("kept", "new", "caf\u00e9")
    assert "PATH" in env


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"cwd": "/nonexistent"}, RuntimeError,
         "Failed to start MCP server process: FileNotFoundError: [Errno 2] No such file or directory: '/nonexistent'"),
        ({"env": {"A=B": "x"}}, ValueError, "illegal environment variable name 'A=B'"),
        ({"env": {"A": "x\0y"}}, ValueError, "embedded null byte"),
    ],
)
def test_bad_stdio_options(options, error, message):
    with pytest.raises(error) as info:
        _quorvel.Engine(tools=False).add_mcp_server("srv", scripted(tools=[{"name": "t"}]), **options)
    assert str(info.value) == message
