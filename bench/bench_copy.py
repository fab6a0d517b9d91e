"""copy_tree on its threads against the same copy on the calling thread alone, and against
`cp -a --reflink=auto`, in the same run.

Trees of 500 and 5,000 small files in 20 directories (bench_batch's start-up workspace). Rounds alternate the three copies so that load falls on all alike;
each row gives the medians and the ratios. Every copy must hold the same files with the same
bytes, modes and times as the source.

    python bench/bench_copy.py [--runs 30] [--threads N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import _quorvel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_batch import make_tree  # noqa: E402


def snapshot(root):
    """What a copy must keep: each file's bytes, mode and modification time, by relative path."""
    out = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            data = open(path, "rb").read() if name in files else None
            out[os.path.relpath(path, root)] = (st.st_mode, st.st_mtime_ns, data)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--threads", type=int, default=None, help="copy_tree's threads (default: automatic)")
    args = parser.parse_args()
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for files in (500, 5000):
            src = os.path.join(tmp, f"src{files}")
            make_tree(src, files)
            expected = snapshot(src)
            copies = {
                "threads": lambda dest: _quorvel.copy_tree(src, dest, threads=args.threads),
                "one thread": lambda dest: _quorvel.copy_tree(src, dest, threads=1),
                "cp -a": lambda dest: subprocess.run(["cp", "-a", "--reflink=auto", "--", src, dest], check=True),
            }
            times = {name: [] for name in copies}
            runs = args.runs if files == 500 else max(args.runs // 5, 3)
            for n in range(runs):
                for name, copy in copies.items():
                    dest = os.path.join(tmp, f"copy{n}")
                    t = time.perf_counter()
                    copy(dest)
                    times[name].append(time.perf_counter() - t)
                    if n == 0 and snapshot(dest) != expected:
                        print(f"{files} files: the copy by {name} differs from the source")
                        ok = False
                    shutil.rmtree(dest)
            median = {name: statistics.median(t) * 1000 for name, t in times.items()}
            print(f"copy_tree of {files} files: {median['threads']:.1f} ms (threads={args.threads}); "
                  f"on one thread {median['one thread']:.1f} ms: {median['threads'] / median['one thread']:.2f}x; "
                  f"cp -a {median['cp -a']:.1f} ms: {median['threads'] / median['cp -a']:.2f}x "
                  f"(medians over {runs})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
