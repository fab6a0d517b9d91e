"""Runs tool calls on a sandboxed engine and prints their results as JSON.

Started by test_sandbox.py, with an optional argument: a directory whose copy of the
module is loaded in place of the installed one. The job comes as JSON on standard input:
  user      [uid, gid]: started as root, the process becomes this user before it
            does anything else (the interpreter itself may not be readable by that
            user, so it is loaded first)
  sandbox   keyword arguments of _quorvel.Sandbox, or null for no sandbox
  calls     [[tool name, input], ...]
  mcp       [name, command, add_mcp_server keywords] started before the calls
  swap      [link, target_a, target_b]: a process swaps the link between the two
            targets for as long as the calls run
  engine    engine attributes to set first (threads, max_result_bytes, ...)
  one_step  true: all calls go in one reply, instead of one reply each
  inherit   a path opened read-write at descriptor 7 and left inheritable, as a
            careless host leaves one
  environ   variables set in this process before the engine starts
  stderr    a path (a terminal) opened read-write as this process's standard error
"""

import ctypes
import glob
import importlib.util
import json
import os
import signal
import sys

if len(sys.argv) > 1:
    _spec = importlib.util.spec_from_file_location("_quorvel", glob.glob(os.path.join(sys.argv[1], "_quorvel.*.so"))[0])
    _quorvel = importlib.util.module_from_spec(_spec)
    sys.modules["_quorvel"] = _quorvel
    _spec.loader.exec_module(_quorvel)
else:
    import _quorvel

PR_SET_DUMPABLE = 4


def become(uid, gid):
    os.setgroups([])
    os.setresgid(gid, gid, gid)
    os.setresuid(uid, uid, uid)
    # Changing ids marks the process undumpable, which puts its /proc files out of its
    # own reach; a process the user starts is dumpable.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)


def swap_forever(link, a, b):
    tmp = link + ".swap"
    while True:
        for target in (a, b):
            try:
                os.symlink(target, tmp)
                os.replace(tmp, link)
            except OSError:
                pass


def main():
    job = json.load(sys.stdin)
    if job.get("user"):
        become(*job["user"])
    os.environ.update(job.get("environ", {}))
    if job.get("inherit"):
        fd = os.open(job["inherit"], os.O_RDWR)
        os.dup2(fd, 7, inheritable=True)
    if job.get("stderr"):
        os.dup2(os.open(job["stderr"], os.O_RDWR | os.O_NOCTTY), 2)
    engine = _quorvel.Engine()
    for name, value in job.get("engine", {}).items():
        setattr(engine, name, value)
    out = {"results": []}
    if job.get("sandbox") is not None:
        engine.sandbox = _quorvel.Sandbox(**job["sandbox"])
        out["describe"] = engine.sandbox.describe()
    swapper = None
    if job.get("swap"):
        swapper = os.fork()
        if swapper == 0:
            try:
                swap_forever(*job["swap"])
            finally:
                os._exit(0)
    try:
        if job.get("mcp"):
            name, command, keywords = job["mcp"]
            try:
                engine.add_mcp_server(name, command, **keywords)
                out["mcp"] = "connected"
            except Exception as e:  # noqa: BLE001 - the test reads the text
                out["mcp"] = f"{type(e).__name__}: {e}"
        uses = [{"type": "tool_use", "id": f"t{i}", "name": name, "input": tool_input}
                for i, (name, tool_input) in enumerate(job.get("calls", []))]
        for reply in [uses] if job.get("one_step") else [[use] for use in uses]:
            engine.reset()
            engine.step(reply)
            out["results"] += [block["content"] for block in engine.messages[-1]["content"]]
    finally:
        if swapper:
            os.kill(swapper, signal.SIGKILL)
            os.waitpid(swapper, 0)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    os.umask(0o022)
    main()
