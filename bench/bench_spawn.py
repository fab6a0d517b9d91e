"""Confined starts that copy nothing of the host, against the children that fork it, in
the same run.

Each side is a worker interpreter: its host's child shares the host's memory and execs
the start helper, or (QUORVEL_SPAWN_FORK=1, the reference) forks the whole host, as
every confined start did before. Rows: a sandboxed Bash `true` and `echo x >> f`, and
the construction of a Sandbox(dir, network=False) (its network namespace made by a
shared child, or by a forked one), each in a bare interpreter and in one that has
imported openai, httpx and pydantic and holds ~150 MB of Python objects. Rounds
alternate between the sides so load falls on both alike; the best per-call time of
each side counts. Both sides must give the same results.

Usage: python bench/bench_spawn.py [--rounds N]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

CASES = [  # label, what the worker runs, calls per round
    ("Bash true", "true", 20),
    ("Bash echo x >> f", "append", 20),
    ("Sandbox(network=False)", "sandbox", 20),
]
BALLAST_MB = 150


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def worker(heavy):
    import _quorvel

    ballast = []
    if heavy:
        import httpx  # noqa: F401
        import openai  # noqa: F401
        import pydantic  # noqa: F401

        start = rss_mb()
        while rss_mb() - start < BALLAST_MB:
            ballast.append([{"id": i, "text": f"line {i}", "score": i / 7} for i in range(20000)])
    ws = tempfile.mkdtemp(prefix="quorvel-bench-spawn-")
    engine = _quorvel.Engine()
    engine.sandbox = _quorvel.Sandbox(ws, network=False)

    def bash(command):
        engine.reset()
        engine.step([{"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": command}}])
        return engine.messages[-1]["content"][0]["content"]

    runs = {
        "true": lambda: bash("true"),
        "append": lambda: bash("echo x >> f && wc -l < f"),
        "sandbox": lambda: _quorvel.Sandbox(ws, network=False).describe().splitlines()[0],
    }
    print(json.dumps({"ready": True, "rss_mb": round(rss_mb())}), flush=True)
    for line in sys.stdin:
        case, number = line.split()
        results = []
        t = time.perf_counter()
        for _ in range(int(number)):
            results.append(runs[case]())
        per_call = (time.perf_counter() - t) / int(number)
        # The appends count on: each side's file is its own, so the counts compare.
        print(json.dumps({"seconds": per_call, "result": results[-1] if case != "append" else len(results)}),
              flush=True)
    del ballast


class Worker:
    def __init__(self, heavy, fork):
        env = dict(os.environ)
        env.pop("QUORVEL_SPAWN_FORK", None)
        if fork:
            env["QUORVEL_SPAWN_FORK"] = "1"
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker", "heavy" if heavy else "bare"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

    def run(self, case, number):
        self.proc.stdin.write(f"{case} {number}\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 10
    failed = False
    print(f"{'case':<24} {'interpreter':<22} {'shared':>9} {'fork':>9} {'ratio':>7}")
    for heavy in (False, True):
        ours, ref = Worker(heavy, fork=False), Worker(heavy, fork=True)
        try:
            label_interp = f"+openai, {ours.info['rss_mb']} MB" if heavy else f"bare, {ours.info['rss_mb']} MB"
            for label, case, number in CASES:
                best = [float("inf"), float("inf")]
                for _ in range(rounds):
                    got = [w.run(case, number) for w in (ours, ref)]
                    if got[0]["result"] != got[1]["result"]:
                        print(f"{label}: results differ: {got[0]['result']!r} {got[1]['result']!r}")
                        failed = True
                    best = [min(b, g["seconds"]) for b, g in zip(best, got)]
                print(f"{label:<24} {label_interp:<22} {best[0] * 1e3:>7.2f}ms {best[1] * 1e3:>7.2f}ms"
                      f" {best[0] / best[1]:>6.2f}x")
        finally:
            ours.close()
            ref.close()
    return 1 if failed else 0


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker(sys.argv[sys.argv.index("--worker") + 1] == "heavy")
    else:
        sys.exit(main())
