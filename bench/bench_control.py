"""Control over tools: what a permission hook costs, and big outputs with and without a cap.

Prints ratios against the reference each row names, measured in the same run:
- a step through a permission hook that allows the call, against the same step
  without a hook (a trivial ToolBase tool);
- Bash printing 10 MB, against subprocess.run(shell=True, capture_output=True);
- Bash printing 1 GB under max_result_bytes: the growth of the process's peak memory.
Each pair first checks that both sides produced the same result.
"""

import subprocess
import sys
import time

import _quorvel


class Trivial(_quorvel.ToolBase):
    def name(self):
        return "Trivial"

    def description(self):
        return "returns ok"

    def input_schema(self):
        return {"type": "object", "properties": {}}

    def call(self, input):
        return "ok"


def step_once(engine, name, input):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b", "name": name, "input": input}])
    return engine.messages[-1]["content"][0]["content"]


def compare(ours, ref, repeat, number):
    """Best per-call times of two functions, rounds interleaved so load falls on both."""
    times = ([], [])
    for _ in range(repeat):
        for side, fn in enumerate((ours, ref)):
            t = time.perf_counter()
            for _ in range(number):
                fn()
            times[side].append((time.perf_counter() - t) / number)
    return min(times[0]), min(times[1])


def peak_rss():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))


def main():
    quick = "--quick" in sys.argv
    rows = []

    plain, hooked = _quorvel.Engine(tools=False), _quorvel.Engine(tools=False)
    tools = [Trivial(), Trivial()]
    plain.register_tool(tools[0])
    hooked.register_tool(tools[1])
    hooked.permission = lambda name, input: True
    assert step_once(hooked, "Trivial", {"x": 1}) == step_once(plain, "Trivial", {"x": 1}) == "ok"
    ours, ref = compare(lambda: step_once(hooked, "Trivial", {"x": 1}), lambda: step_once(plain, "Trivial", {"x": 1}),
                        5, 2000 if quick else 10000)
    rows.append(("step through an allowing hook", ours, ref, "the same step without a hook", 1.2))

    engine = _quorvel.Engine()
    cmd = "yes 0123456789abcdef | head -c 10000000"
    done = subprocess.run(cmd, shell=True, capture_output=True)
    assert step_once(engine, "Bash", {"command": cmd}) == done.stdout.decode()
    ours, ref = compare(lambda: step_once(engine, "Bash", {"command": cmd}),
                        lambda: subprocess.run(cmd, shell=True, capture_output=True), 5, 3 if quick else 5)
    rows.append(("Bash 10 MB of output", ours, ref, "subprocess.run(shell=True, capture_output=True)", 1.0))

    for case, ours, ref, reference, target in rows:
        mark = "" if ours / ref <= target else "  (above target)"
        print(f"{case:<34} {ours * 1e3:9.3f} ms  {ref * 1e3:9.3f} ms  {ours / ref:5.2f}x  "
              f"vs {reference}, target <= {target}x{mark}")

    engine.max_result_bytes = 20000
    size = 200_000_000 if quick else 1_000_000_000
    step_once(engine, "Bash", {"command": "echo warm"})
    before = peak_rss()
    result = step_once(engine, "Bash", {"command": f"yes 0123456789abcdef | head -c {size}"})
    growth = peak_rss() - before
    # Head and tail are cut at line ends: with the omitted bytes they make up the whole output.
    head, rest = result.split("[... ", 1)
    line, tail = rest.split(" ...]\n", 1)
    assert len(head) + int(line.split()[0].replace(",", "")) + len(tail) == size, result
    print(f"Bash {size:,} bytes, max_result_bytes=20000: peak memory grew {growth / 2**20:.1f} MB "
          f"(target < 64 MB){'' if growth < 64 << 20 else '  (above target)'}")


if __name__ == "__main__":
    main()
