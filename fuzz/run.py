"""Runs the fuzz targets, each for a bounded time, and prints their figures.

    python fuzz/run.py --seconds 60            # each target for 60 s
    python fuzz/run.py --total 60              # all targets in about 60 s together
    python fuzz/run.py --seconds 30 step tools # only these targets

The corpus of each target grows in build/fuzz/corpus/<target>; a failing input is
written to build/fuzz/crashes/ and the run ends with a non-zero status. Inputs in
fuzz/seeds/<target>/ (if any) are read as seeds but never written.
"""

import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(ROOT, "build", "fuzz")
TARGETS = ["convert", "step", "tools", "search", "mcp"]


def run(target, seconds, seed=None):
    corpus = os.path.join(OUT, "corpus", target)
    crashes = os.path.join(OUT, "crashes")
    logs = os.path.join(OUT, "logs")
    for d in (corpus, crashes, logs):
        os.makedirs(d, exist_ok=True)
    seeds = os.path.join(HERE, "seeds", target)
    cmd = [sys.executable, os.path.join(HERE, f"fuzz_{target}.py"), f"-max_total_time={seconds}",
           "-print_final_stats=1", "-timeout=30", "-rss_limit_mb=4096", "-max_len=8192",
           f"-artifact_prefix={crashes}/{target}-", corpus]
    if seed is not None:
        cmd.insert(2, f"-seed={seed}")
    if os.path.isdir(seeds):
        cmd.append(seeds)
    log = os.path.join(logs, f"{target}.log")
    start = time.monotonic()
    with open(log, "wb") as f:
        rc = subprocess.call(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=ROOT)
    elapsed = time.monotonic() - start
    text = open(log, "rb").read().decode("utf-8", "replace")
    stats = dict(re.findall(r"stat::(\w+):\s+(\d+)", text))
    skipped = re.search(r"^SKIP: (.*)$", text, re.M)
    return {"target": target, "rc": rc, "seconds": elapsed, "execs": int(stats.get("number_of_executed_units", 0)),
            "new": int(stats.get("new_units_added", 0)), "rss": int(stats.get("peak_rss_mb", 0)),
            "skipped": skipped.group(1) if skipped else None, "log": log, "text": text}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=None, help="time per target")
    ap.add_argument("--total", type=int, default=None, help="time for all targets together")
    ap.add_argument("--seed", type=int, default=None, help="fixed seed, for a repeatable run")
    ap.add_argument("targets", nargs="*", default=TARGETS)
    a = ap.parse_args()
    if a.seconds is None:
        a.seconds = max(3, (a.total or 60 * len(a.targets)) // len(a.targets))
    import _quorvel

    print(f"module: {_quorvel.__file__}", flush=True)
    results = [run(t, a.seconds, a.seed) for t in a.targets]
    print(f"{'target':<10} {'seconds':>8} {'executions':>11} {'exec/s':>8} {'new units':>10} {'peak RSS MB':>12}  status")
    failed = []
    for r in results:
        status = "skipped: " + r["skipped"] if r["skipped"] else ("ok" if r["rc"] == 0 else f"FAILED (exit {r['rc']})")
        rate = r["execs"] / r["seconds"] if r["seconds"] else 0
        print(f"{r['target']:<10} {r['seconds']:>8.1f} {r['execs']:>11} {rate:>8.0f} {r['new']:>10} {r['rss']:>12}  {status}")
        if r["rc"] != 0:
            failed.append(r)
    for r in failed:
        print(f"\n--- {r['target']} failed; log {r['log']} ---")
        tail = r["text"].splitlines()[-40:]
        print("\n".join(tail))
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        print("\nSanitizer build: libasan provides the coverage hooks, so the search is unguided; every input "
              "ran under AddressSanitizer and UBSan.")
    print("\nCoverage: Python-level (the harness and its models) plus one feature per class of answer the engine "
          "gives; the native module built with g++ carries no coverage counters of its own.")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
