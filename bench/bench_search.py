"""Grep and Glob against ripgrep and fd on the Linux kernel tree.

Fetches Debian's linux-source-6.1, ripgrep and fd-find with `apt-get download` into a
cache folder outside the repository (QUORVEL_BENCH_CACHE, default
~/.cache/quorvel-bench), unpacks them there, and prints the time of each search as a
ratio against the reference tool measured in the same run, after checking that both
found the same lines or files. Each side runs a few times; the best time counts.

    .venv/bin/python bench/bench_search.py [--repeat N]
"""

import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import _quorvel

CACHE = Path(os.environ.get("QUORVEL_BENCH_CACHE", Path.home() / ".cache" / "quorvel-bench"))
PACKAGES = ["linux-source-6.1", "ripgrep", "fd-find"]


def setup():
    debs, pkg = CACHE / "debs", CACHE / "pkg"
    tree = CACHE / "linux-source-6.1"
    if not (tree / "Makefile").exists() or not (pkg / "usr/bin/rg").exists():
        debs.mkdir(parents=True, exist_ok=True)
        if not list(debs.glob("linux-source-6.1_*.deb")):
            print("downloading", " ".join(PACKAGES), "...", flush=True)
            subprocess.run(["apt-get", "download", *PACKAGES], cwd=debs, check=True)
        for deb in debs.glob("*.deb"):
            subprocess.run(["dpkg", "-x", str(deb), str(pkg)], check=True)
        print("unpacking the kernel tree (a few minutes) ...", flush=True)
        (tarball,) = (pkg / "usr/src").glob("linux-source-6.1.tar.*")
        subprocess.run(["tar", "-xf", str(tarball), "-C", str(CACHE)], check=True)
    return tree, pkg / "usr/bin/rg", pkg / "usr/bin/fdfind"


def cpu_seconds():
    """User + system time of this process and of its finished children."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime


def best_of(repeat, fn):
    """Best wall time and best CPU time over the runs (CPU time is steadier on a busy machine)."""
    wall = cpu = result = None
    for _ in range(repeat):
        t, c = time.perf_counter(), cpu_seconds()
        result = fn()
        w, u = time.perf_counter() - t, cpu_seconds() - c
        wall = w if wall is None else min(wall, w)
        cpu = u if cpu is None else min(cpu, u)
    return (wall, cpu), result


def run_tool(engine, name, args):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b", "name": name, "input": args}])
    return engine.messages[-1]["content"][0]["content"]


def run_ref(cmd):
    out = subprocess.run(cmd, capture_output=True).stdout
    return out.decode("utf-8", "replace")


def linked_files(tree):
    """Links to regular files: Grep and Glob list them, the references skip them."""
    found = set()
    for root, dirs, files in os.walk("."):
        for name in files + dirs:
            path = os.path.join(root, name)
            if os.path.islink(path) and os.path.isfile(path):
                found.add(path)
    return found


def lines_of(text):
    # The reference keeps a carriage return at the end of a CR LF line; Grep drops it.
    return [line[:-1] if line.endswith("\r") else line for line in text.splitlines()]


def compared(label, ours_t, ours, ref_t, ref, links, ordered=True):
    """A table row for one case, after checking that both sides found the same lines."""
    a, b = lines_of(ours), lines_of(ref)
    if a == ["(no matches)"]:
        a = []
    a = [line for line in a if line.split(":", 1)[0] not in links]
    if not ordered:
        a, b = sorted(a), sorted(b)
    same = a == b
    if not same:
        sa, sb = set(a), set(b)
        print(f"MISMATCH {label}: {len(a)} vs {len(b)} lines; only ours {sorted(sa - sb)[:3]}; "
              f"only ref {sorted(sb - sa)[:3]}", file=sys.stderr)
    return (label, ours_t, ref_t, len(b), "yes" if same else "NO")


def print_table(rows, ref_name):
    width = max(len(r[0]) for r in rows)
    print(f"\n{'case':<{width}}  {'wall s':>6} {ref_name:>6} {'ratio':>6}  {'cpu s':>6} {ref_name:>6} {'ratio':>6}  "
          f"{'lines':>6}  same")
    for label, (ow, oc), (rw, rc), n, same in rows:
        print(f"{label:<{width}}  {ow:6.3f} {rw:6.3f} {ow / rw:5.2f}x  {oc:6.3f} {rc:6.3f} {oc / rc:5.2f}x  "
              f"{n:6d}  {same}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()
    tree, rg, fd = setup()
    os.chdir(tree)
    engine = _quorvel.Engine()
    links = linked_files(tree)

    # Warm the page cache so that both sides read from memory.
    subprocess.run([str(rg), "-uu", "-c", "zzqqxxnomatch", "."], capture_output=True)

    grep_cases = [
        ("PM_RESUME", False),
        ("[A-Z]+_SUSPEND", False),
        (r"\w+_lock\(&\w+->mutex\)", False),
        ("deadlock", True),
        ("zqxjkvw_nothing", False),
    ]
    rows = []
    failures = 0

    def compare(label, ours_t, ours, ref_t, ref, ordered=True):
        nonlocal failures
        row = compared(label, ours_t, ours, ref_t, ref, links, ordered)
        failures += row[-1] != "yes"
        rows.append(row)

    for pattern, caseless in grep_cases:
        args = {"pattern": pattern, "path": ".", "output_mode": "content", "head_limit": 0}
        cmd = [str(rg), "-uu", "--sort", "path", "-n"]
        if caseless:
            args["-i"] = True
            cmd.append("-i")
        cmd += ["-e", pattern, "."]
        ours_t, ours = best_of(opts.repeat, lambda: run_tool(engine, "Grep", args))
        ref_t, ref = best_of(opts.repeat, lambda: run_ref(cmd))
        compare(f"Grep content {'-i ' if caseless else ''}{pattern}", ours_t, ours, ref_t, ref)

    for pattern in ["PM_RESUME", "[A-Z]+_SUSPEND"]:
        args = {"pattern": pattern, "path": ".", "output_mode": "files_with_matches", "head_limit": 0}
        cmd = [str(rg), "-uu", "--sort", "path", "-l", "-e", pattern, "."]
        ours_t, ours = best_of(opts.repeat, lambda: run_tool(engine, "Grep", args))
        ref_t, ref = best_of(opts.repeat, lambda: run_ref(cmd))
        compare(f"Grep files_with_matches {pattern}", ours_t, ours, ref_t, ref)

    for pattern in ["**/*.c", "*.h"]:
        ours_t, ours = best_of(opts.repeat, lambda: run_tool(engine, "Glob", {"pattern": pattern, "path": "."}))
        cmd = [str(fd), "-uu", "-j1", "--type", "f", "--glob", pattern, "."]
        ref_t, ref = best_of(opts.repeat, lambda: run_ref(cmd))
        # fd prints paths relative to the root without "./"; Glob orders by time.
        ref = "\n".join("./" + p if not p.startswith("./") else p for p in ref.splitlines())
        compare(f"Glob {pattern}", ours_t, ours, ref_t, ref, ordered=False)

    print_table(rows, "ref")
    print("\nreference: rg -uu --sort path (-n | -l), fd -uu -j1 --type f --glob; best of", opts.repeat)
    print(f"same: equal results once the {len(links)} links to files (listed by Grep and Glob only) are set aside")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
