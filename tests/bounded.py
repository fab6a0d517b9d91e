"""Runs a hostile case in a fresh interpreter under an address-space, CPU and time limit."""

import json
import os
import subprocess
import sys
import textwrap

# The sanitizer build reserves terabytes of address space up front; there only the
# peak resident size bounds memory.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import json, os, resource, sys, time
if {limit}:
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
resource.setrlimit(resource.RLIMIT_CPU, ({seconds}, {seconds}))
import _quorvel

def tool(name, input):
    engine = _quorvel.Engine()
    engine.step([{{"type": "tool_use", "id": "t1", "name": name, "input": input}}])
    return engine.messages[-1]["content"][0]["content"]

started = time.monotonic()
"""

EPILOGUE = """
seconds = time.monotonic() - started
# This process's own high-water mark: ru_maxrss would carry the spawning parent's over.
with open("/proc/self/status") as status:
    peak_mib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
if isinstance(result, str) and len(result) > 4096:  # a long text is described, not sent back
    result = {"len": len(result), "head": result[:100], "tail": result[-100:], "lines": result.count("\\n")}
sys.stdout.write("\\n" + json.dumps({"result": result, "seconds": seconds, "peak_mib": peak_mib}))
"""


def run_bounded(code, *, memory_mib=1536, seconds=60, stdin=None, cwd=None, wrapper=()):
    """Runs `code` (which sets `result`) in a child, `seconds` of CPU and twice that of
    wall time; returns its report: result, seconds taken and peak resident MiB.

    The child fails the test if it crashes, runs out of memory or time, or its peak
    passes the memory bound."""
    script = PRELUDE.format(limit=0 if SANITIZED else memory_mib << 20, seconds=seconds)
    script += textwrap.dedent(code) + EPILOGUE
    done = subprocess.run([*wrapper, sys.executable, "-c", script], input=stdin, capture_output=True,
                          timeout=seconds * 2, cwd=cwd)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
    report = json.loads(done.stdout.decode().strip().splitlines()[-1])
    # ASan's shadow memory and its quarantine of freed blocks add to what the same work holds.
    bound = memory_mib * 2 if SANITIZED else memory_mib
    assert report["peak_mib"] < bound, f"peak {report['peak_mib']:.0f} MiB"
    return report
