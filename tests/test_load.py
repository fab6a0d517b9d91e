"""A small, bounded run of bench/load.py: steps with tool calls of every local kind
leave no descriptor and no child behind; Bash calls that time out leave no zombie;
a killed MCP server gives "Error (MCP): " results, never a hang."""

import importlib.util
import os
import subprocess
import sys

import pytest

import _quorvel

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("load", os.path.join(HERE, "..", "bench", "load.py"))
load = importlib.util.module_from_spec(spec)
spec.loader.exec_module(load)


def test_steps_of_every_kind_leave_nothing_behind():
    s = load.steps_load(steps=300, warmup=100, bash_every=30)
    # Only growth is a leak: a descriptor that an earlier test's thread holds may close meanwhile.
    assert s["fds_after"] <= s["fds_before"]
    assert s["children_after"] == s["children_before"]


def test_engines_in_threads_with_parallel_steps_leave_nothing_behind():
    p = load.parallel_load(engines=2, threads=3, steps=60, warmup=20, bash_every=10)
    assert not p["errors"]
    assert p["fds_after"] == p["fds_before"]
    assert p["children_after"] == p["children_before"]


def test_bash_time_outs_leave_no_zombies():
    b = load.bash_load(40)
    assert b["zombies"] == 0
    # Servers that earlier tests in this process left running are not ours to count.
    assert b["children_after"] == b["children_before"]
    assert b["strays"] == 0  # the time-out killed the whole process group
    assert b["fds_after"] == b["fds_before"]


@pytest.mark.skipif(not hasattr(_quorvel.Engine, "add_mcp_server"), reason="no MCP client in this build")
def test_killed_mcp_server_gives_errors_and_no_hang():
    # In a child interpreter, so that a hang fails the test instead of stalling the suite.
    code = ("import json, sys; sys.path.insert(0, sys.argv[1]); import load; "
            "print(json.dumps(load.killed_server()))")
    out = subprocess.run([sys.executable, "-c", code, os.path.join(HERE, "..", "bench")], capture_output=True,
                         text=True, timeout=120, check=True).stdout
    import json

    k = json.loads(out.splitlines()[-1])
    first, second = k["calls"]
    assert first["is_error"] and first["content"].startswith("Error (MCP): ")
    assert second["is_error"] and second["content"].startswith("Error (MCP): ")
    assert k["children_after"] == 0
