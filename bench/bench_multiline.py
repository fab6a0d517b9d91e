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
from bench_search import best_of, linked_files, lines_of, run_ref, run_tool

CASES = [r"struct \w+ \{[^}]*?mutex", r"\}\n\n#define", r"(?s)/\*\*.{0,40}?\*/"]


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
        a, b = lines_of(ours), lines_of(ref)
        a = [line for line in a if line != "(no matches)" and line.split(":", 1)[0] not in links]
        same = a == b
        if not same:
            failures += 1
            sa, sb = set(a), set(b)
            print(f"MISMATCH {pattern}: {len(a)} vs {len(b)} lines; only ours {sorted(sa - sb)[:3]}; "
                  f"only ref {sorted(sb - sa)[:3]}", file=sys.stderr)
        rows.append((pattern, ours_t, ref_t, len(b), "yes" if same else "NO"))

    width = max(len(r[0]) for r in rows)
    print(f"\n{'pattern':<{width}}  {'wall s':>6} {'rg':>6} {'ratio':>6}  {'cpu s':>6} {'rg':>6} {'ratio':>6}  "
          f"{'lines':>6}  same")
    for label, (ow, oc), (rw, rc), n, same in rows:
        print(f"{label:<{width}}  {ow:6.3f} {rw:6.3f} {ow / rw:5.2f}x  {oc:6.3f} {rc:6.3f} {oc / rc:5.2f}x  "
              f"{n:6d}  {same}")
    print(f"\ntree: {opts.tree}; reference: rg -uu -U --sort path -n; best of {opts.repeat}")
    print(f"same: equal lines once the {len(links)} links to files (listed by Grep only) are set aside")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
