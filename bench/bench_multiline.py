"""Multiline Grep against ripgrep (`rg -U`) on a source tree.

The tree is /usr/include unless --tree names another (the Linux tree that
bench_search.py unpacks, for one); rg comes from PATH unless --rg names it. Prints
the time of each search as a ratio against rg measured in the same run, after
checking that both found the same lines. Each side runs a few times; the best counts.

    .venv/bin/python bench/bench_multiline.py [--tree DIR] [--rg PATH] [--repeat N]
"""

import argparse
import os
import shutil
import subprocess
import sys

import _quorvel
from bench_search import best_of, compared, linked_files, print_table, run_ref, run_tool

# No counted repeats of "." or of a class: rg counts characters, Grep counts bytes.
CASES = [r"struct \w+ \{[^}]*?mutex", r"\}\n\n#define", r"#if 0\n(?s:.*?)\n#endif"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default="/usr/include")
    parser.add_argument("--rg", default=shutil.which("rg"))
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()
    if not opts.rg:
        sys.exit("ripgrep (rg) not found: install it or pass --rg")
    os.chdir(opts.tree)
    engine = _quorvel.Engine()
    links = linked_files(opts.tree)
    subprocess.run([opts.rg, "-uu", "-c", "zzqqxxnomatch", "."], capture_output=True)  # warm the page cache

    failures = 0
    rows = []
    for pattern in CASES:
        args = {"pattern": pattern, "path": ".", "output_mode": "content", "head_limit": 0, "multiline": True}
        cmd = [opts.rg, "-uu", "-U", "--sort", "path", "-n", "-e", pattern, "."]
        ours_t, ours = best_of(opts.repeat, lambda: run_tool(engine, "Grep", args))
        ref_t, ref = best_of(opts.repeat, lambda: run_ref(cmd))
        rows.append(compared(pattern, ours_t, ours, ref_t, ref, links))
        failures += rows[-1][-1] != "yes"
    print_table(rows, "rg")
    print(f"\ntree: {opts.tree}; reference: rg -uu -U --sort path -n; best of {opts.repeat}")
    print(f"same: equal lines once the {len(links)} links to files (listed by Grep only) are set aside")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
