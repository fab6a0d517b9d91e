"""Runs a hostile case in a fresh interpreter with an address-space limit and a time limit."""

import json
import os
import resource
import subprocess
import sys
import textwrap

# The sanitizer build reserves terabytes of address space up front; there only the
# peak resident size bounds memory.
ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import json, resource, sys
limit = {limit}
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import _quorvel

def tool(name, input):
    engine = _quorvel.Engine()
    engine.step([{{"type": "tool_use", "id": "t1", "name": name, "input": input}}])
    return engine.messages[-1]["content"][0]["content"]
"""

EPILOGUE = """
out = {"result": result, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}
sys.stdout.write(json.dumps(out))
"""


def run_bounded(code, *, memory=1536 << 20, seconds=120, stdin=None, cwd=None):
    """Runs `code` (which sets `result` to something small) in a child; returns (result, peak RSS).

    The child fails the test if it runs out of memory or time."""
    script = PRELUDE.format(limit=0 if ASAN else memory) + textwrap.dedent(code) + EPILOGUE
    proc = subprocess.run(
        [sys.executable, "-c", script],
        input=stdin,
        capture_output=True,
        timeout=seconds,
        cwd=cwd,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
    out = json.loads(proc.stdout)
    # ASan's shadow memory and its quarantine of freed blocks add to what the same work holds.
    bound = memory * 2 if ASAN else memory
    assert out["peak"] < bound, f"peak {out['peak']} bytes"
    return out["result"], out["peak"]
