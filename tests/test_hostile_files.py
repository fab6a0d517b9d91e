"""Read, Write and Edit against hostile files: full filesystems, devices, pipes, giant
lines. Each case runs in a child under a time and address-space limit."""

import os
import subprocess

import pytest

from bounded import SANITIZED, run_bounded
from conftest import run_tool

MiB = 1 << 20


def can_mount():
    try:
        return subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "tmpfs", "/mnt"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


# A 512 KiB tmpfs holding the original file and a filler that takes the rest: the new,
# larger content cannot fit. "link" gives the file a second name (so it is written in
# place); "bind" mounts it over a file elsewhere (so the rename is refused and the
# content is copied over it).
FULL_DISK = """
import subprocess
base = {base!r}
small = os.path.join(base, "small")
os.mkdir(small)
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", small], check=True)
original = (b"abcdefghij" * 20000)[:199996] + b"MARK"
target = os.path.join(small, "file")
with open(target, "wb") as f:
    f.write(original)
path = target
if {how!r} == "link":
    os.link(target, target + ".2")
else:
    path = os.path.join(base, "file")
    open(path, "wb").close()
    subprocess.run(["mount", "--bind", target, path], check=True)
filler = os.open(os.path.join(small, "filler"), os.O_WRONLY | os.O_CREAT)
try:
    while True:
        os.write(filler, b"x" * 4096)
except OSError:
    pass
os.close(filler)

def change():
    if {tool!r} == "Write":
        return tool("Write", {{"file_path": path, "content": "n" * 300000}})
    return tool("Edit", {{"file_path": path, "old_string": "MARK", "new_string": "n" * 300000}})

def content():
    with open(target, "rb") as f:
        return f.read()

failed = change()
intact = content() == original
os.unlink(os.path.join(small, "filler"))
grown = change().startswith("OK") and len(content()) == 300000 + (199996 if {tool!r} == "Edit" else 0)
shrunk = tool("Write", {{"file_path": path, "content": "short"}}).startswith("OK") and content() == b"short"
result = dict(failed=failed, intact=intact, grown=grown, shrunk=shrunk,
              names=sorted(os.listdir(small)), same=os.path.samefile(path, target))
"""


@pytest.mark.skipif(not can_mount(), reason="cannot mount a tmpfs in a new mount namespace here")
@pytest.mark.parametrize("how", ["link", "bind"])
@pytest.mark.parametrize("tool", ["Write", "Edit"])
def test_failed_write_in_place_keeps_the_original(tmp_path, tool, how):
    code = FULL_DISK.format(base=str(tmp_path), how=how, tool=tool)
    report = run_bounded(code, memory_mib=1024, wrapper=("unshare", "-m"))
    got = report["result"]
    assert got["failed"].startswith("Error: Write failed for: ")
    assert got["intact"], "the original bytes were changed by a failed write"
    assert got["grown"] and got["shrunk"] and got["same"]
    assert got["names"] == (["file", "file.2"] if how == "link" else ["file"])


def sparse(path, size, newlines=()):
    with open(path, "wb") as f:
        f.truncate(size)
        for at in newlines:
            f.seek(at)
            f.write(b"\n")
    return str(path)


def fifo(path):
    os.mkfifo(path)
    return str(path)


# (name, setup(tmp_path) -> path, tool, extra input, check(result), peak MiB)
def long_line(r, max_len):
    return r["head"].startswith("1\t\0") and r["tail"].endswith("[...line truncated...]\n") and r["len"] < max_len


CASES = [
    ("no newline in 1 GiB, limit 1", lambda d: sparse(d / "f", 1 << 30), "Read", {"limit": 1},
     lambda r: long_line(r, 16 * MiB + 64), 200),
    ("endless device", lambda d: "/dev/zero", "Read", {}, lambda r: long_line(r, 16 * MiB + 64), 200),
    ("five 15 MiB lines", lambda d: sparse(d / "f", 75 * MiB, [15 * MiB * k - 1 for k in range(1, 6)]),
     "Read", {}, lambda r: r["lines"] == 5 and r["tail"].endswith("[...line truncated...]\n") and r["len"] <= 64 * MiB,
     500),
    ("sized 0 by /proc", lambda d: "/proc/self/status", "Read", {}, lambda r: "\tName:" in r, 100),
    ("pipe without writer", lambda d: fifo(d / "p"), "Read", {},
     lambda r: r.startswith("Error: Nothing to read from pipe (no writer): "), 100),
    ("pipe whose writer is silent", lambda d: fifo(d / "held"), "Read", {},
     lambda r: r.startswith("Error: Timed out waiting for data from: "), 100),
    ("edit a device", lambda d: "/dev/zero", "Edit", {"old_string": "a", "new_string": "b"},
     lambda r: r == "Error: Not a regular file: /dev/zero", 100),
    ("edit a pipe", lambda d: fifo(d / "p"), "Edit", {"old_string": "a", "new_string": "b"},
     lambda r: r.startswith("Error: Not a regular file: "), 100),
    ("write a pipe without reader", lambda d: fifo(d / "p"), "Write", {"content": "x"},
     lambda r: r.startswith("Error: Cannot open for writing: "), 100),
    ("write a pipe nobody drains", lambda d: fifo(d / "held"), "Write", {"content": "x" * 4096 * 1024},
     lambda r: r.startswith("Error: Write failed for: "), 200),
]


@pytest.mark.parametrize("name,setup,tool,extra,check,peak_mib", CASES, ids=[c[0] for c in CASES])
def test_hostile_files(tmp_path, name, setup, tool, extra, check, peak_mib):
    path = setup(tmp_path)
    # A pipe named "held" has a writer and reader that never act: the child holds both ends.
    hold = "held = os.open(path, os.O_RDWR)\n" if path.endswith("/held") else ""
    code = f"path = {path!r}\n{hold}result = tool({tool!r}, {{'file_path': path, **{extra!r}}})\n"
    code = code.replace(repr("x" * 4096 * 1024), '"x" * 4096 * 1024')  # keep the command line short
    report = run_bounded(code, seconds=60, memory_mib=1024)
    assert check(report["result"]), str(report["result"])[:300]
    assert report["peak_mib"] < peak_mib * (3 if SANITIZED else 1)
    assert report["seconds"] < 40


def test_integers_saturate(engine, tmp_path):
    (tmp_path / "f").write_text("a\nb\nc\n")
    far = run_tool(engine, "Read", {"file_path": str(tmp_path / "f"), "offset": 2**32 + 1})["content"]
    assert "b" not in far
    before = run_tool(engine, "Read", {"file_path": str(tmp_path / "f"), "offset": -(2**32) + 1})["content"]
    assert before.startswith("1\ta\n")
    assert run_tool(engine, "Bash", {"command": "echo hi", "timeout": 2**32 + 100})["content"] == "hi\n"
