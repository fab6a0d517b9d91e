"""Concurrency: parallel tool calls, engines in threads, parallel Grep and Glob.

Uses the Linux tree, ripgrep and fd that bench_search.py fetches (or the tree named by
QUORVEL_BENCH_TREE). Each figure is a ratio against a reference measured in the same run,
after checking that both sides found the same results. Targets are set for 2 cores.

    .venv/bin/python bench/bench_concurrency.py [--repeat N]
"""

import argparse
import os
import shutil
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import _quorvel  # noqa: E402
from bench_search import CACHE, best_of, lines_of, linked_files, run_ref, run_tool, setup  # noqa: E402

PATTERN = r"[A-Z]+_SUSPEND"


def engine_with(threads):
    engine = _quorvel.Engine()
    engine.threads = threads
    return engine


def sleeps(threads):
    engine = engine_with(threads)
    reply = [{"type": "tool_use", "id": f"s{i}", "name": "Bash", "input": {"command": "sleep 0.5"}} for i in range(3)]
    engine.step(reply)
    return [b["content"] for b in engine.messages[-1]["content"]]


def grep_args():
    return {"pattern": PATTERN, "path": ".", "output_mode": "content", "head_limit": 0}


def two_engines(together):
    engines = [engine_with(1) for _ in range(2)]
    for e in engines:
        e.release_gil = True
    out = [None, None]

    def run(i):
        out[i] = run_tool(engines[i], "Grep", grep_args())

    if together:
        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        run(0)
        run(1)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()
    cached = CACHE / "linux-source-6.1"
    if os.environ.get("QUORVEL_BENCH_TREE"):
        tree = Path(os.environ["QUORVEL_BENCH_TREE"])
    elif (cached / "Makefile").exists():
        tree = cached
    else:
        tree = None
    if tree is not None and shutil.which("rg") and shutil.which("fdfind"):
        rg, fd = shutil.which("rg"), shutil.which("fdfind")  # Debian's ripgrep and fd-find
    else:
        tree, rg, fd = setup()
    os.chdir(tree)
    links = linked_files(tree)
    run_ref([str(rg), "-uu", "-c", "zzqqxxnomatch", "."])  # warm the page cache
    rows, failures = [], 0

    def row(label, ours, ref, same, target):
        nonlocal failures
        ratio = ours / ref
        ok = same and ratio <= target
        failures += not same
        rows.append((label, ours, ref, ratio, target, "yes" if same else "NO", "met" if ratio <= target else "missed"))

    (t3, _), par = best_of(opts.repeat, lambda: sleeps(3))
    (t1, _), seq = best_of(1, lambda: sleeps(1))
    row("three Bash `sleep 0.5`, threads=3 vs sequential", t3, t1, par == seq, 0.6 / 1.5)

    (tt, _), both = best_of(opts.repeat, lambda: two_engines(True))
    (ts, _), one = best_of(opts.repeat, lambda: two_engines(False))
    row("two engines grepping in two threads vs one after the other", tt, ts, both == one, 0.65)

    g2 = engine_with(2)
    g1 = engine_with(1)
    (tg2, _), ours = best_of(opts.repeat, lambda: run_tool(g2, "Grep", grep_args()))
    (tg1, _), seq = best_of(opts.repeat, lambda: run_tool(g1, "Grep", grep_args()))
    (trg, _), ref = best_of(opts.repeat, lambda: run_ref([str(rg), "-uu", "-n", "-e", PATTERN, "."]))
    mine = sorted(line for line in lines_of(ours) if line.split(":", 1)[0] not in links)
    row(f"Grep content `{PATTERN}` threads=2 vs `rg -uu -n`", tg2, trg, mine == sorted(lines_of(ref)), 1.0)
    row("Grep threads=2 vs our sequential Grep", tg2, tg1, ours == seq, 0.7)

    glob_args = {"pattern": "**/*.c", "path": "."}
    (tgl, _), ours = best_of(opts.repeat, lambda: run_tool(g2, "Glob", glob_args))
    (tfd, _), ref = best_of(opts.repeat, lambda: run_ref([str(fd), "-uu", "--glob", "*.c", "."]))
    mine = sorted(ours.splitlines())  # fd lists links to files too
    theirs = sorted(p if p.startswith("./") else "./" + p for p in ref.splitlines())
    row("Glob `**/*.c` threads=2 vs `fd -uu --glob`", tgl, tfd, mine == theirs, 1.0)

    print(f"tree: {tree}")
    print(f"{'case':62} {'quorvel':>9} {'reference':>9} {'ratio':>7} {'target':>7}  same  target")
    for label, a, b, ratio, target, same, met in rows:
        print(f"{label:62} {a:8.3f}s {b:8.3f}s {ratio:6.2f}x {target:6.2f}x  {same:4}  {met}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
