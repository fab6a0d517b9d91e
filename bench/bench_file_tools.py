"""File tools and the shell against the same work done from Python.

Prints one row per case: the per-call time of the engine's tool (called through
Engine.step, result read back from the conversation), the reference's time, and
their ratio (lower is better for the engine). Every case first checks that both
sides produced the same result.
"""

import os
import subprocess
import sys
import tempfile
import time

import _quorvel


def tool(engine, name, input):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b", "name": name, "input": input}])
    return engine.messages[-1]["content"][0]["content"]


def best(fn, repeat, number=1, setup=None):
    """Best per-call time over `repeat` rounds of `number` calls."""
    return compare(fn, None, repeat, number, setup)[0]


def compare(ours, ref, repeat, number=1, setup=None):
    """Best per-call times of two functions, their rounds interleaved so that a
    change in the machine's load falls on both alike."""
    times = ([], [])
    for _ in range(repeat):
        for side, fn in enumerate((ours, ref)):
            if fn is None:
                continue
            if setup:
                setup()
            t = time.perf_counter()
            for _ in range(number):
                fn()
            times[side].append((time.perf_counter() - t) / number)
    return min(times[0]), (min(times[1]) if times[1] else None)


# --- Python references --------------------------------------------------------


def py_bash(cmd):
    done = subprocess.run(cmd, shell=True, capture_output=True)
    out = done.stdout + done.stderr
    if done.returncode > 0:
        out += b"\n[Exit code: %d]" % done.returncode
    return out.decode("utf-8", "replace") if out else "(no output)"


def py_read(path, offset=0, limit=2000):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if data.endswith(b"\n"):
        lines.pop()
    total = len(lines)
    start = min(max(offset, 0), total)
    span = max(limit, 1)
    end = min(start + span, total)
    out = b"".join(
        b"%d\t%s\n" % (i, line[:-1] if line.endswith(b"\r") else line)
        for i, line in enumerate(lines[start:end], start + 1)
    )
    if start + span < total:
        out += b"\n[...truncated: showing lines %d-%d of %d. Use offset=%d to continue reading...]" % (
            start + 1, end, total, end)
    return out.decode("utf-8", "replace") if out else "(empty file)"


def py_edit_all(path, old, new):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.replace(old, new))


# --- cases --------------------------------------------------------------------


def main():
    quick = "--quick" in sys.argv
    engine = _quorvel.Engine()
    rows = []

    def row(case, ours, ref, reference, target):
        rows.append((case, ours, ref, reference, target))

    # Bash. The floor row times a bare spawn of the same shell, no pipes and no
    # reading: what any way of running `sh -c true` costs on this machine.
    floor_argv = ["sh", "-c", "true"]
    floor = best(lambda: os.waitpid(os.posix_spawn("/bin/sh", floor_argv, os.environ), 0), 5, 100 if quick else 300)
    for case, cmd, n, reps in [
        ("Bash `true`", "true", 100 if quick else 300, 5),
        ("Bash 10 MB of output", "yes 0123456789abcdef | head -c 10000000", 3 if quick else 5, 5),
    ]:
        assert tool(engine, "Bash", {"command": cmd}) == py_bash(cmd), case
        ours, ref = compare(lambda: tool(engine, "Bash", {"command": cmd}),
                            lambda: subprocess.run(cmd, shell=True, capture_output=True), reps, n)
        row(case, ours, ref, "subprocess.run(shell=True, capture_output=True)", 0.5 if cmd == "true" else None)
        if cmd == "true":
            row("  (floor: os.posix_spawn + waitpid of `sh -c true`)", floor, ref,
                "subprocess.run(shell=True, capture_output=True)", None)

    with tempfile.TemporaryDirectory() as d:
        # Read: 200,000 lines of varied length
        path = os.path.join(d, "lines.txt")
        with open(path, "wb") as f:
            f.write(b"".join(b"%06d %s\n" % (i, b"lorem ipsum dolor sit amet " * (i % 5 + 1)) for i in range(200000)))
        for case, kw in [("Read 200k lines, default window", {}),
                         ("Read 200k lines, window at the end", {"offset": 199000, "limit": 2000})]:
            assert tool(engine, "Read", {"file_path": path, **kw}) == py_read(path, **kw), case
            ours, ref = compare(lambda: tool(engine, "Read", {"file_path": path, **kw}),
                                lambda: py_read(path, **kw), 5, 5 if quick else 20)
            row(case, ours, ref, "open(rb) + split + format", 0.5)

        # Edit: replace_all on 50 MB
        big = os.path.join(d, "big.txt")
        ref_path = os.path.join(d, "big_ref.txt")
        original = b"the quick brown fox jumps over the lazy dog; fox number %d\n"
        original = b"".join(original % i for i in range(50_000_000 // 60))

        def reset_files():
            for p in (big, ref_path):
                with open(p, "wb") as f:
                    f.write(original)

        reset_files()
        result = tool(engine, "Edit", {"file_path": big, "old_string": "fox", "new_string": "wolf", "replace_all": True})
        py_edit_all(ref_path, b"fox", b"wolf")
        assert result == f"OK: Replaced {original.count(b'fox')} occurrence(s) in {big}", result
        with open(big, "rb") as a, open(ref_path, "rb") as b:
            assert a.read() == b.read(), "Edit"
        edit_input = {"file_path": big, "old_string": "fox", "new_string": "wolf", "replace_all": True}
        ours, ref = compare(lambda: tool(engine, "Edit", edit_input),
                            lambda: py_edit_all(ref_path, b"fox", b"wolf"), 3 if quick else 5, setup=reset_files)
        row(f"Edit replace_all, {len(original) / 1e6:.0f} MB", ours, ref, "bytes.replace + write", 1.0)

    print()
    print("| case | quorvel | reference | ratio | target |")
    print("|---|---:|---:|---:|---:|")
    for case, ours, ref, reference, target in rows:
        t = f"<= {target}" if target else "-"
        print(f"| {case} | {ours * 1e3:.3f} ms | {ref * 1e3:.3f} ms ({reference}) | {ours / ref:.2f}x | {t} |")


if __name__ == "__main__":
    main()
