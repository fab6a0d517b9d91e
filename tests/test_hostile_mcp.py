"""MCP over HTTP against servers that never finish their answer: the time-out bounds the
whole request, whichever phase drags. The servers run here, on 127.0.0.1."""

import time

import pytest

import _quorvel
from conftest import raw_http_server


def slow_head(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    while True:
        conn.sendall(b"X-Slow: a\r\n")
        time.sleep(0.2)


def slow_body(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n")
    while True:
        conn.sendall(b" ")
        time.sleep(0.2)


def endless_continue(conn):
    while True:
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        time.sleep(0.01)


@pytest.fixture(scope="module")
def server():
    with raw_http_server({"slow_head": slow_head, "slow_body": slow_body, "endless_continue": endless_continue}) as url:
        yield url


@pytest.mark.parametrize("path", ["slow_head", "slow_body", "endless_continue"])
@pytest.mark.parametrize("route", ["native", "proxy"])
def test_the_time_out_bounds_the_whole_request(server, monkeypatch, path, route):
    if route == "proxy":
        # libcurl carries requests that go through a proxy.
        for name in ("no_proxy", "NO_PROXY"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("http_proxy", server)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^MCP HTTP error: TimeoutError: timed out"):
        _quorvel.Engine(tools=False).add_mcp_server("srv", f"{server}/{path}", timeout=1)
    assert time.monotonic() - start < 20
