import contextlib
import gc
import os
import socket
import threading

import pytest

import _quorvel


@pytest.fixture(autouse=True, scope="session")
def _module_under_test():
    # make test-asan puts the sanitizer build first on the path; make sure it is the one loaded.
    expected = os.environ.get("QUORVEL_EXPECT_MODULE")
    if expected:
        assert os.path.dirname(_quorvel.__file__) == expected


@pytest.fixture
def engine():
    return _quorvel.Engine()


@pytest.fixture(params=["full", "concise"])
def each_style_engine(request):
    """An engine whose built-in tools describe themselves in each style: they must behave alike."""
    return _quorvel.Engine(tool_style=request.param)


@pytest.fixture
def bare_engine():
    """An engine without built-in tools."""
    return _quorvel.Engine(tools=False)


def tool_use(name, input=None, id="t1"):
    block = {"type": "tool_use", "id": id, "name": name}
    if input is not None:
        block["input"] = input
    return block


def run_tool(engine, name, input=None):
    """One step carrying one tool_use; returns the tool_result block."""
    assert engine.step([tool_use(name, input)]) is False
    return engine.messages[-1]["content"][0]


@contextlib.contextmanager
def raw_http_server(handlers):
    """A server on 127.0.0.1 that hands each connection to handlers[last path segment of
    its request] (a proxied request names the whole URL); yields its base URL."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve(conn):
        with conn:
            try:
                request = conn.recv(65536).decode()
                handlers[request.split()[1].rsplit("/", 1)[-1]](conn)
            except OSError:
                pass

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        listener.close()


def collect():
    gc.collect()
    gc.collect()


def content_report(path, lines, hits, before=0, after=0):
    """Grep's content items for a file of `lines` whose 0-based line indexes `hits` match."""
    ranges = []
    for m in sorted(hits):
        lo, hi = max(0, m - before), min(len(lines) - 1, m + after)
        if ranges and lo <= ranges[-1][1] + 1:
            ranges[-1][1] = max(ranges[-1][1], hi)
        else:
            ranges.append([lo, hi])
    out = []
    for k, (lo, hi) in enumerate(ranges):
        if k and (before or after):
            out.append("--")
        for i in range(lo, hi + 1):
            sep = ":" if i in hits else "-"
            out.append(f"{path}{sep}{i + 1}{sep}{lines[i]}")
    return out


@pytest.fixture
def direct_connections(monkeypatch):
    """Requests to the fake servers must not go through a proxy set in the environment."""
    for name in list(os.environ):
        if name.lower().endswith("_proxy"):
            monkeypatch.delenv(name)


@pytest.fixture
def api():
    """The scripted model server on 127.0.0.1."""
    from fake_api import FakeAPI

    server = FakeAPI()
    yield server
    server.close()
