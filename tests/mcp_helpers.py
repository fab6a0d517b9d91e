"""Helpers shared by the MCP tests."""

import contextlib
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

from conftest import tool_use

SERVERS = Path(__file__).parent / "mcp_servers"
SDK_SERVER = [sys.executable, str(SERVERS / "sdk_server.py")]
FASTMCP_SERVER = [sys.executable, str(SERVERS / "fastmcp_server.py")]

INIT_LINE = (
    '{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},'
    '"clientInfo":{"name":"quorvel","version":"0.1.0"},"protocolVersion":"2025-11-25"}}'
)


def scripted(**script):
    """The command of a scripted stdio server (see mcp_servers/scripted.py)."""
    return [sys.executable, str(SERVERS / "scripted.py"), json.dumps(script)]


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def read_pid(path):
    return int(Path(path).read_text())


def call(engine, name, input=None, id="c1"):
    """One step with one tool_use; returns its tool_result block."""
    engine.step([tool_use(name, {} if input is None else input, id)])
    return engine.messages[-1]["content"][0]


@contextlib.contextmanager
def ctrl_c_soon():
    """Ctrl-C from outside in a moment (the engine holds the interpreter lock while it waits).

    The interpreter's own handler is put in place for the while: a process started in the
    background by a shell inherits SIGINT as ignored.
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        yield
    finally:
        killer.kill()  # a call that ended early must not be followed by a stray Ctrl-C
        killer.wait()
        signal.signal(signal.SIGINT, previous)
