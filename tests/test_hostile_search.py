"""Grep and Glob against hostile files and trees: huge, sparse, growing, too deep, vanishing.

The heavy cases run in a child process with an address-space limit and a time limit."""

import os
import re
import threading
import time

import pytest

from bounded import run_bounded
from conftest import content_report, run_tool

WINDOW = 64 << 20  # the size past which a file is read in windows


def grep(engine, pattern, **args):
    return run_tool(engine, "Grep", {"pattern": pattern, **args})["content"]


def reference(lines, pattern, path, before=0, after=0):
    """The content report as it reads for a file of `lines` (each without its line feed)."""
    hits = {i for i, line in enumerate(lines) if re.search(pattern, line)}
    return "\n".join(content_report(path, lines, hits, before, after)) + "\n"


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    """A file larger than one window, with matches on both sides of the window edges."""
    path = tmp_path_factory.mktemp("big") / "big.txt"
    filler = "x" * 99
    lines = [filler] * ((WINDOW * 2 + 4096) // 100)
    edge = WINDOW // 100
    for i in (0, 5, edge - 2, edge - 1, edge, edge + 1, edge + 3, 2 * edge, len(lines) - 1):
        lines[i] = f"needle {i}"
    lines[edge + 7] = "cr needle\r"
    path.write_text("\n".join(lines) + "\n")
    return str(path), lines


@pytest.mark.parametrize("context", [0, 1, 3])
def test_file_past_one_window_reads_the_same(engine, big_file, context):
    path, lines = big_file
    out = grep(engine, "needle", path=path, output_mode="content", context=context, head_limit=0)
    stripped = [line.rstrip("\r") for line in lines]
    assert out == reference(stripped, "needle", path, context, context)
    assert grep(engine, "needle", path=path, output_mode="count") == f"{path}:10\n"


def test_sparse_text_file_with_a_huge_line(tmp_path):
    # Text first, then a 1 GB hole (one line of NULs), then a match on its own line.
    path = tmp_path / "sparse.log"
    with open(path, "wb") as f:
        f.write(b"start\n" * 200)
        f.seek(1 << 30, os.SEEK_CUR)
        f.write(b"\nneedle at the end\n")
    code = f'result = tool("Grep", {{"pattern": "needle", "path": "{path}", "output_mode": "content"}})'
    result = run_bounded(code)["result"]
    assert result == f"{path}:202:needle at the end\n"


def test_huge_sparse_binary_file_is_skipped_unread(tmp_path):
    # 20 GB of hole before any text: binary by its first bytes, never read further.
    (tmp_path / "huge.bin").write_bytes(b"")
    os.truncate(tmp_path / "huge.bin", 20 << 30)
    with open(tmp_path / "huge.bin", "ab") as f:
        f.write(b"needle\n")
    (tmp_path / "small.txt").write_text("needle\n")
    result = run_bounded(f'result = tool("Grep", {{"pattern": "needle", "path": "{tmp_path}"}})', seconds=60)["result"]
    assert result == f"{tmp_path}/small.txt\n"


def test_growing_file_is_read_to_its_size_at_open(tmp_path):
    path = tmp_path / "growing.log"
    path.write_bytes(b"line\n" * (1 << 20))
    stop = threading.Event()

    def grow():
        # Appends while the searches run, up to 256 MiB in all.
        with open(path, "ab") as f:
            for _ in range(256):
                if stop.is_set():
                    break
                f.write(b"line\n" * (1 << 18))
                f.flush()
                time.sleep(0.005)

    writer = threading.Thread(target=grow)
    writer.start()
    try:
        result = run_bounded(
            f'result = [tool("Grep", {{"pattern": "line", "path": "{path}", "output_mode": "count"}}) for _ in range(3)]',
            memory_mib=1024,
        )["result"]
    finally:
        stop.set()
        writer.join()
    for text in result:
        assert re.fullmatch(re.escape(str(path)) + r":\d+\n", text), text


def make_deep_branch(root, name_length=200, depth=30):
    """A branch whose full path is longer than PATH_MAX, with a match at the bottom."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d" * name_length, dir_fd=fd)
            nxt = os.open("d" * name_length, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        leaf = os.open("deep.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(leaf, b"needle\n")
        os.close(leaf)
    finally:
        os.close(fd)


def test_branch_deeper_than_path_max_is_skipped(engine, tmp_path):
    make_deep_branch(str(tmp_path))
    (tmp_path / "shallow.txt").write_text("needle\n")
    assert grep(engine, "needle", path=str(tmp_path)).startswith(f"{tmp_path}/")
    assert f"{tmp_path}/shallow.txt\n" in grep(engine, "needle", path=str(tmp_path))
    out = run_tool(engine, "Glob", {"pattern": "**/shallow.txt", "path": str(tmp_path)})["content"]
    assert out == f"{tmp_path}/shallow.txt\n"
    assert not run_tool(engine, "Glob", {"pattern": "**/*.txt", "path": str(tmp_path)})["content"].startswith("Error")


def test_glob_while_files_come_and_go(engine, tmp_path):
    (tmp_path / "kept.txt").write_text("x")
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            p = tmp_path / f"tmp{i % 50}.txt"
            p.write_text("x")
            p.unlink()
            i += 1

    t = threading.Thread(target=churn)
    t.start()
    try:
        outs = [run_tool(engine, "Glob", {"pattern": "*.txt", "path": str(tmp_path)})["content"] for _ in range(100)]
    finally:
        stop.set()
        t.join()
    for out in outs:
        assert f"{tmp_path}/kept.txt" in out.splitlines(), out
