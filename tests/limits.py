"""Runs hostile cases in a child interpreter under a time and address-space limit."""

import json
import os
import subprocess
import sys

# The sanitizer build reserves terabytes of address space up front; there only the
# peak resident size is checked.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import json, os, resource, sys, time
if not {sanitized}:
    resource.setrlimit(resource.RLIMIT_AS, ({mem}, {mem}))
resource.setrlimit(resource.RLIMIT_CPU, ({seconds}, {seconds}))
import _quorvel

def call(name, input):
    e = _quorvel.Engine()
    e.step([{{"type": "tool_use", "id": "1", "name": name, "input": input}}])
    return e.messages[-1]["content"][0]["content"]

started = time.monotonic()
"""

EPILOGUE = """
seconds = time.monotonic() - started
# This process's own high-water mark: ru_maxrss would carry the spawning parent's over.
with open("/proc/self/status") as status:
    rss_mib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
if isinstance(result, str) and len(result) > 4096:  # a long text is described, not sent back
    result = {"len": len(result), "head": result[:100], "tail": result[-100:], "lines": result.count("\\n")}
print(json.dumps({"result": result, "seconds": seconds, "rss_mib": rss_mib}))
"""


def run_limited(code, *, seconds=60, mem_mib=1024, wrapper=()):
    """Runs `code` (which sets `result`) in a fresh interpreter; returns the child's
    report: result, seconds taken and peak resident MiB. Fails on a crash or a hang."""
    script = PRELUDE.format(sanitized=SANITIZED, mem=mem_mib << 20, seconds=seconds) + code + EPILOGUE
    done = subprocess.run([*wrapper, sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=seconds * 2)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])
