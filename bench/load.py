"""Leaks and load: many steps with tool calls of every local kind, many Bash calls
with time-outs, and an MCP server killed in the middle of a call.

    python bench/load.py                      # full figures (20,000 steps, 1,000 Bash calls)
    python bench/load.py --steps 2000 --bash 100

Prints the resident set size after warm-up and at the end, the count of open
descriptors and of child processes before and after, zombies, and the outcome of
the killed-server calls. Exits non-zero when a figure is out of bounds: RSS growth
of 5% or more after warm-up, a descriptor or a child left behind, a zombie, or a
killed server that does not give an "Error (MCP): " result.
"""

import argparse
import gc
import os
import subprocess
import sys
import tempfile
import threading
import time

import _quorvel

HERE = os.path.dirname(os.path.abspath(__file__))
MCP_SERVER = os.path.join(HERE, "load_mcp_server.py")
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def open_fds():
    gc.collect()  # what is already unreachable lets its descriptors go now, not mid-count
    return len(os.listdir("/proc/self/fd"))


def children():
    """(pid, state) of every process whose parent is this one."""
    me = str(os.getpid())
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[1] == me:
            out.append((int(pid), fields[0]))
    return out


def has_mcp():
    return hasattr(_quorvel.Engine, "add_mcp_server")


def add_stdio_server(engine, *args):
    cmd = [sys.executable, MCP_SERVER, *args]
    try:
        engine.add_mcp_server("load", cmd, timeout=10)
    except TypeError:
        engine.add_mcp_server("load", cmd)


class Upper(_quorvel.ToolBase):
    def name(self):
        return "Upper"

    def description(self):
        return "Upper-cases its text"

    def input_schema(self):
        return {"type": "object", "properties": {"text": {"type": "string"}}}

    def call(self, input):
        return input.get("text", "").upper()


def add_numbers(a: int, b: int) -> str:
    return str(a + b)


def build(workdir):
    """A parent engine with tools of every local kind, and its sub-agent."""
    engine = _quorvel.Engine("load")
    upper = Upper()
    engine.register_tool(upper)
    engine.register_tool(add_numbers, name="add", description="Adds two numbers")
    sub = _quorvel.SubAgent("Answers sub-tasks", lambda messages, tools: "ok")
    sub.register_tool(add_numbers, name="add", description="Adds two numbers")
    engine.add_subagent("helper", sub)
    kinds = ["built-in", "contrib", "function", "sub-agent"]
    if has_mcp():
        add_stdio_server(engine)
        kinds.append("MCP (stdio)")
    with open(os.path.join(workdir, "notes.txt"), "w") as f:
        f.write("".join(f"line {i} alpha\n" for i in range(200)))
    with open(os.path.join(workdir, "toggle.txt"), "w") as f:
        f.write("A\n")
    return engine, sub, upper, kinds


def one_round(engine, sub, i, workdir, with_bash, parallel=False):
    """One step of the parent carrying a tool_use of every kind, and the sub-agent's work.
    In parallel steps the calls of one reply run in no fixed order: Edit works on a file of
    its own, which the rounds before left ready."""
    notes = os.path.join(workdir, "notes.txt")
    scratch = os.path.join(workdir, f"w{i % 7}.txt")
    edit = {"file_path": scratch, "old_string": f"v{i}", "new_string": "x", "replace_all": True}
    if parallel:
        old, new = ("A", "B") if i % 2 == 0 else ("B", "A")
        edit = {"file_path": os.path.join(workdir, "toggle.txt"), "old_string": old, "new_string": new}
    blocks = [
        {"type": "text", "text": f"round {i}"},
        {"type": "tool_use", "id": "r", "name": "Read", "input": {"file_path": notes, "offset": i % 150, "limit": 20}},
        {"type": "tool_use", "id": "w", "name": "Write", "input": {"file_path": scratch, "content": f"v{i}\n" * 10}},
        {"type": "tool_use", "id": "e", "name": "Edit", "input": edit},
        {"type": "tool_use", "id": "g", "name": "Grep", "input": {"pattern": "alpha$", "path": notes,
                                                                  "output_mode": "count"}},
        {"type": "tool_use", "id": "G", "name": "Glob", "input": {"pattern": "*.txt", "path": workdir}},
        {"type": "tool_use", "id": "u", "name": "Upper", "input": {"text": f"t{i}"}},
        {"type": "tool_use", "id": "f", "name": "add", "input": {"a": i, "b": 1}},
        {"type": "tool_use", "id": "s", "name": "helper", "input": {"task": f"task {i}"}},
        {"type": "tool_use", "id": "x", "name": "nope", "input": {}},
    ]
    if with_bash:
        blocks.append({"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": "echo hi", "timeout": 5000}})
    if has_mcp():
        blocks.append({"type": "tool_use", "id": "m", "name": "echo", "input": {"text": f"m{i}"}})
    assert engine.step(blocks) is False
    # The sub-agent calls its own function tool, then answers; the parent's results flush then.
    assert sub.step([{"type": "tool_use", "id": "sa", "name": "add", "input": {"a": 2, "b": 3}}]) is False
    assert sub.step(f"answer {i}") is True
    results = engine.messages[-1]["content"]
    assert len(results) == len(blocks) - 1, results
    bad = [r for r in results if (r.get("is_error") or r["content"].startswith("Error")) and r["tool_use_id"] != "x"]
    assert not bad, bad
    if i % 25 == 24:
        engine.reset()  # a steady state: the conversation does not grow without bound


def steps_load(steps, warmup, bash_every):
    with tempfile.TemporaryDirectory(prefix="quorvel-load-") as workdir:
        fds0, kids0 = open_fds(), len(children())
        engine, sub, upper, kinds = build(workdir)
        t0 = time.monotonic()
        rss_warm = None
        for i in range(steps):
            one_round(engine, sub, i, workdir, bash_every and i % bash_every == 0)
            if i + 1 == warmup:
                rss_warm = rss_bytes()
        rss_end = rss_bytes()
        elapsed = time.monotonic() - t0
        del engine, sub, upper
        time.sleep(0.2)  # let a terminated MCP server exit before counting
        fds1, kids = open_fds(), children()
        for pid, _ in kids:  # the child may still be exiting: reap what is ours
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        kids = children()
    return {"steps": steps, "kinds": kinds, "seconds": elapsed, "rss_warm": rss_warm, "rss_end": rss_end,
            "growth": (rss_end - rss_warm) / rss_warm, "fds_before": fds0, "fds_after": fds1,
            "children_before": kids0, "children_after": len(kids)}


def parallel_load(engines, threads, steps, warmup, bash_every):
    """`engines` engines, each stepped in a thread of its own with `threads` worker threads."""
    fds0, kids0 = open_fds(), len(children())
    errors, rss_warm = [], [None]
    warm = threading.Barrier(engines + 1)

    def drive(n, workdir):
        try:
            engine, sub, upper, _ = build(workdir)
            engine.threads = threads
            for i in range(steps):
                one_round(engine, sub, i, workdir, bash_every and i % bash_every == 0, parallel=True)
                if i + 1 == warmup:
                    warm.wait()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(f"engine {n}: {e!r}")
            warm.abort()

    with tempfile.TemporaryDirectory(prefix="quorvel-load-") as top:
        dirs = [os.path.join(top, str(n)) for n in range(engines)]
        for d in dirs:
            os.mkdir(d)
        t0 = time.monotonic()
        workers = [threading.Thread(target=drive, args=(n, d)) for n, d in enumerate(dirs)]
        for w in workers:
            w.start()
        try:
            warm.wait()
            rss_warm[0] = rss_bytes()
        except threading.BrokenBarrierError:
            pass
        for w in workers:
            w.join()
        elapsed = time.monotonic() - t0
        rss_end = rss_bytes()
        time.sleep(0.2)  # let terminated MCP servers exit before counting
        fds1, kids = open_fds(), children()
        for pid, _ in kids:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        kids = children()
    warm_rss = rss_warm[0] or rss_end
    return {"engines": engines, "threads": threads, "steps": steps, "seconds": elapsed, "errors": errors,
            "rss_warm": warm_rss, "rss_end": rss_end, "growth": (rss_end - warm_rss) / warm_rss,
            "fds_before": fds0, "fds_after": fds1, "children_before": kids0, "children_after": len(kids)}


def bash_load(calls):
    engine = _quorvel.Engine()
    fds0 = open_fds()
    kids0 = children()
    t0 = time.monotonic()
    timed_out = 0
    for i in range(calls):
        command = [f"sleep {MARK}", f"sleep {MARK} & sleep {MARK}; echo never", f"echo start; sleep {MARK}", "yes"][i % 4]
        engine.step([{"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": command, "timeout": 20}}])
        content = engine.messages[-1]["content"][0]["content"]
        timed_out += "[Timed out after 20ms]" in content
        if i % 50 == 49:
            engine.reset()
    elapsed = time.monotonic() - t0
    time.sleep(0.1)
    kids = children()
    return {"calls": calls, "timed_out": timed_out, "seconds": elapsed, "zombies": sum(s == "Z" for _, s in kids),
            "children_before": len(kids0), "children_after": len(kids), "strays": len(strays()), "fds_before": fds0, "fds_after": open_fds()}


# The Bash commands sleep for this odd time, so that survivors can be told apart.
MARK = "7.3191"


def strays():
    """Processes still running one of the timed-out commands (background jobs included)."""
    out = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if MARK.encode() in f.read():
                        out.append(int(pid))
            except OSError:
                pass
    return out


def killed_server():
    """The server dies (SIGKILL from outside) while a call is in flight."""
    if not has_mcp():
        return None
    with tempfile.TemporaryDirectory(prefix="quorvel-kill-") as d:
        pidfile = os.path.join(d, "pid")
        engine = _quorvel.Engine(tools=False)
        add_stdio_server(engine, pidfile)
        killer = subprocess.Popen(["/bin/sh", "-c", f'while [ ! -s "{pidfile}" ]; do sleep 0.01; done; '
                                                    f'kill -9 "$(cat "{pidfile}")"'])
        out = []
        for n in range(2):
            t0 = time.monotonic()
            name = "slow" if n == 0 else "echo"
            engine.step([{"type": "tool_use", "id": f"k{n}", "name": name, "input": {"text": "x"}}])
            r = engine.messages[-1]["content"][0]
            out.append({"content": r["content"], "is_error": r.get("is_error", False),
                        "seconds": time.monotonic() - t0})
        killer.wait()
        del engine
        time.sleep(0.2)
        return {"calls": out, "children_after": len(children())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=20000)
    ap.add_argument("--warmup", type=int, default=None)
    ap.add_argument("--bash", type=int, default=1000)
    ap.add_argument("--bash-every", type=int, default=20, help="a Bash call in every n-th step (0: none)")
    ap.add_argument("--engines", type=int, default=4, help="engines stepped in threads of their own")
    ap.add_argument("--threads", type=int, default=4, help="worker threads of each of those engines")
    ap.add_argument("--parallel-steps", type=int, default=2000, help="steps of each of those engines")
    a = ap.parse_args()
    warmup = a.warmup or max(1, a.steps // 10)
    ok = True

    s = steps_load(a.steps, warmup, a.bash_every)
    print(f"steps: {s['steps']} with tool calls of kinds: {', '.join(s['kinds'])} ({s['seconds']:.1f} s)")
    print(f"  RSS after warm-up ({warmup} steps): {s['rss_warm'] / 2**20:.1f} MiB; at the end: "
          f"{s['rss_end'] / 2**20:.1f} MiB; growth {s['growth'] * 100:+.2f}%")
    print(f"  open descriptors: {s['fds_before']} before, {s['fds_after']} after; "
          f"child processes: {s['children_before']} before, {s['children_after']} after")
    ok &= s["growth"] < 0.05 and s["fds_after"] == s["fds_before"] and s["children_after"] == s["children_before"]

    p = parallel_load(a.engines, a.threads, a.parallel_steps, max(1, a.parallel_steps // 10), a.bash_every)
    print(f"parallel: {p['engines']} engines in {p['engines']} threads, threads={p['threads']}, "
          f"{p['steps']} steps each ({p['seconds']:.1f} s); RSS {p['rss_warm'] / 2**20:.1f} -> "
          f"{p['rss_end'] / 2**20:.1f} MiB ({p['growth'] * 100:+.2f}%); descriptors {p['fds_before']} -> "
          f"{p['fds_after']}; children {p['children_before']} -> {p['children_after']}")
    for e in p["errors"]:
        print("  " + e)
    ok &= not p["errors"] and p["growth"] < 0.05 and p["fds_after"] == p["fds_before"]
    ok &= p["children_after"] == p["children_before"]

    b = bash_load(a.bash)
    print(f"bash: {b['calls']} calls with a 20 ms time-out, {b['timed_out']} timed out ({b['seconds']:.1f} s); "
          f"zombies {b['zombies']}, children left {b['children_after']}, commands still running {b['strays']}, "
          f"descriptors {b['fds_before']} -> {b['fds_after']}")
    ok &= b["zombies"] == 0 and b["children_after"] == b["children_before"] and b["strays"] == 0 and b["fds_after"] == b["fds_before"]

    k = killed_server()
    if k is None:
        print("killed MCP server: skipped, this build has no MCP client")
    else:
        for n, c in enumerate(k["calls"]):
            print(f"  killed server, call {n + 1}: {c['content'][:100]!r} error={c['is_error']} "
                  f"({c['seconds']:.2f} s)")
        ok &= all(c["is_error"] and c["content"].startswith("Error (MCP): ") for c in k["calls"])
        ok &= k["children_after"] == 0
    print("OK" if ok else "FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
