"""Servers nobody here wrote the protocol of: one built with fastmcp, over stdio, over
Streamable HTTP (event streams and plain JSON answers) and over the older HTTP+SSE
transport, and a published server."""

import subprocess
import sys

import pytest

import _quorvel
from conftest import collect
from mcp_helpers import FASTMCP_SERVER, call, ctrl_c_soon


def start_http(*options):
    """The fastmcp server over HTTP: (process, port)."""
    server = subprocess.Popen([*FASTMCP_SERVER, *options], stdout=subprocess.PIPE, text=True)
    return server, int(server.stdout.readline())


def stop(server):
    server.terminate()
    server.wait(10)
    server.stdout.close()


@pytest.fixture(scope="module", params=["stdio", "http", "http-json", "sse"])
def fast(request):
    """(engine, transport) with the fastmcp server added as "f"."""
    server = None
    if request.param == "stdio":
        target = [*FASTMCP_SERVER, "stdio"]
    else:
        server, port = start_http(*request.param.split("-"))
        target = f"http://127.0.0.1:{port}/" + ("sse" if request.param == "sse" else "mcp")
    e = _quorvel.Engine(tools=False)
    try:
        e.add_mcp_server("f", target, timeout=20)
        yield e, request.param
    finally:
        del e
        collect()
        if server:
            stop(server)


def test_paged_list(fast):
    e, _ = fast
    assert e.tool_names[:29] == [f"n{i:02}" for i in range(28)] + ["picture"]
    assert call(e, "n27")["content"] == "number 27"


def test_failure_and_picture(fast):
    e, _ = fast
    assert call(e, "fail", {"reason": "r"}) == {"content": "Error (MCP): failed: r", "is_error": True,
                                               "tool_use_id": "c1", "type": "tool_result"}
    assert call(e, "picture", {"size": 1_398_183})["content"] == "[image: image/png, 1,398,183 bytes]"


def test_tool_list_changes(fast):
    e, transport = fast
    name = "grown_" + transport.replace("-", "_")
    assert call(e, "grow", {"name": name})["content"] == "grown"
    if transport == "http-json":
        # A plain JSON answer has no room for the notice: the list is asked for on request.
        assert name not in e.tool_names
        e.refresh_mcp("f")
    assert e.tool_names[-1] == name
    assert call(e, name)["content"] == "I am " + name


def test_ctrl_c_cancels_the_call_on_the_server(fast):
    e, _ = fast
    before = int(call(e, "cancellations")["content"])
    with pytest.raises(KeyboardInterrupt), ctrl_c_soon():
        call(e, "slow", {"seconds": 30})
    for attempt in range(100):  # the server takes the notice in its own time
        count = int(call(e, "cancellations", id=f"c{attempt}")["content"])
        if count > before:
            break
    assert count == before + 1


def test_published_time_server():
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("time", [sys.executable, "-m", "mcp_server_time", "--local-timezone", "UTC"], timeout=20)
    assert e.tool_names == ["get_current_time", "convert_time"]
    converted = call(e, "convert_time", {"source_timezone": "UTC", "time": "12:00", "target_timezone": "Asia/Tokyo"})
    assert '"time_difference": "+9.0h"' in converted["content"] and "T21:00:00+09:00" in converted["content"]
    failed = call(e, "get_current_time", {"timezone": "Nowhere/City"}, id="c2")
    assert failed["is_error"] is True and "Invalid timezone" in failed["content"]


def test_redirect_and_restart():
    """/mcp answers 307 to /mcp/; a restarted server has lost the session."""
    server, port = start_http("http", "path=/mcp/")
    try:
        e = _quorvel.Engine(tools=False)
        e.add_mcp_server("f", f"http://127.0.0.1:{port}/mcp", timeout=20)
        assert call(e, "n01")["content"] == "number 1"
        stop(server)
        server, _ = start_http("http", "path=/mcp/", f"port={port}")
        assert call(e, "n02", id="c2")["content"] == "number 2"
    finally:
        stop(server)
