"""The cost of the sandbox, against the same engine without one, in the same run.

Bash `true` (a confined child: fork, session, descriptors closed, user, mount and
network namespace entered, a PID namespace of its own with its first process, limits,
Landlock, the Unix socket filter, a clean environment, exec) and Read of a small file (resolved beneath the workspace with only
it readable). Each row: sandboxed per-call time, unsandboxed time, ratio, and the
bound the ratio must stay within. Both sides must give the same result.
"""

import os
import sys
import tempfile
import time

import _quorvel


def tool(engine, name, input):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b", "name": name, "input": input}])
    return engine.messages[-1]["content"][0]["content"]


def compare(fns, repeat, number):
    """Best per-call time of each function, rounds interleaved so load falls on all alike."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            for _ in range(number):
                fn()
            times[i].append((time.perf_counter() - t) / number)
    return [min(t) for t in times]


def main():
    failed = False
    with tempfile.TemporaryDirectory() as ws:
        path = os.path.join(ws, "src", "module.py")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write("".join(f"line {i}\n" for i in range(200)))
        plain = _quorvel.Engine()
        boxed = _quorvel.Engine()
        boxed.sandbox = _quorvel.Sandbox(ws, writable=[], readable=[ws, "/usr", "/lib", "/lib64", "/bin", "/etc"])
        print(boxed.sandbox.describe())
        cases = [
            ("Bash true", "Bash", {"command": "true"}, 2.0, 30, 20),
            ("Read 200 lines", "Read", {"file_path": path}, 1.2, 30, 500),
        ]
        print(f"{'case':<16} {'sandboxed':>12} {'unsandboxed':>12} {'ratio':>7}  bound")
        for label, name, input, bound, repeat, number in cases:
            ours, ref = tool(boxed, name, input), tool(plain, name, input)
            if ours != ref:
                print(f"{label}: results differ:\n{ours[:200]!r}\n{ref[:200]!r}")
                failed = True
                continue
            if ours.startswith("Error: Sandbox refused the command"):
                print(f"{label}: {ours}")
                continue
            t_box, t_plain = compare([lambda: tool(boxed, name, input), lambda: tool(plain, name, input)], repeat, number)
            ratio = t_box / t_plain
            print(f"{label:<16} {t_box * 1e6:>10.1f}us {t_plain * 1e6:>10.1f}us {ratio:>6.2f}x  <= {bound}x"
                  + ("" if ratio <= bound else "  OVER"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
