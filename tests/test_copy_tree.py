"""_quorvel.copy_tree, the batch runner's working copies: contents, modes and times kept, never a
hard link, links copied as links and never followed out of the tree, entries that vanish
meanwhile, and the errors. The reflink path runs on an XFS image mounted on a loop device
(root and mkfs.xfs needed); the plain path wherever the tests run."""

import errno
import os
import pathlib
import resource
import shutil
import socket
import stat
import subprocess
import threading

import pytest

import _quorvel

OLD = 1_000_000_000_123_456_789  # a modification time in 2001, to the nanosecond


def make_source(root, outside):
    (root / "sub" / "deep").mkdir(parents=True)
    outside.mkdir()
    (outside / "secret.txt").write_text("outside secret\n")
    files = {"a.txt": (b"alpha\n", 0o644), "run.sh": (b"#!/bin/sh\necho hi\n", 0o755),
             "private": (b"mine\n", 0o600), "ro.txt": (b"read only\n", 0o444), "setgid": (b"g\n", 0o2755),
             "empty": (b"", 0o644), "sub/deep/x.py": (b"x = 1\n" * 5000, 0o640),
             "ro_dir/inside.txt": (b"in a read-only directory\n", 0o644)}
    (root / "ro_dir").mkdir()
    for rel, (data, mode) in files.items():
        (root / rel).write_bytes(data)
        os.chmod(root / rel, mode)
    os.utime(root / "a.txt", ns=(OLD, OLD))
    os.symlink("sub/deep/x.py", root / "link_in")
    os.symlink(outside / "secret.txt", root / "link_out")
    os.symlink(outside, root / "dir_out")
    os.symlink("../../outside", root / "sub" / "up_out")
    os.symlink("missing", root / "dangling")
    os.mkfifo(root / "fifo", 0o640)
    here = os.getcwd()
    os.chdir(root)  # a socket's path must be short
    try:
        sock = socket.socket(socket.AF_UNIX)
        sock.bind("sock")
        sock.close()
    finally:
        os.chdir(here)
    os.utime(root / "sub" / "deep", ns=(OLD, OLD))
    os.chmod(root / "ro_dir", 0o555)
    return files


def xfs_image(tmp_path):
    """A directory on a freshly made XFS with reflinks, or None where that cannot be had."""
    if os.geteuid() != 0 or not shutil.which("mkfs.xfs"):
        return None
    image, mount = tmp_path / "xfs.img", tmp_path / "xfs"
    mount.mkdir()
    with open(image, "wb") as f:
        f.truncate(320 << 20)  # the smallest XFS that mkfs.xfs makes
    made = subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", str(image)], capture_output=True)
    if made.returncode != 0 or subprocess.run(["mount", "-o", "loop", str(image), str(mount)],
                                              capture_output=True).returncode != 0:
        return None
    return mount


@pytest.fixture(params=["here", "xfs"])
def place(request, tmp_path):
    if request.param == "here":
        yield tmp_path, False
        return
    mount = xfs_image(tmp_path)
    if mount is None:
        pytest.skip("an XFS image with reflinks needs root, mkfs.xfs (xfsprogs) and a loop device")
    try:
        yield mount, True
    finally:
        for top, dirs, _ in os.walk(mount):  # read-only directories, for the removal
            for d in dirs:
                if not os.path.islink(os.path.join(top, d)):
                    os.chmod(os.path.join(top, d), 0o755)
        subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.parametrize("reflink", [True, False], ids=["reflink", "plain"])
def test_a_copy_keeps_contents_modes_times_and_links(place, reflink):
    base, shares_blocks = place
    src, dest = base / "src", base / "copy"
    files = make_source(src, base / "outside")
    counts = _quorvel.copy_tree(src, dest, reflink=reflink)
    regular = len(files)
    assert counts == {"files": regular + 1, "directories": 4, "symlinks": 5, "skipped": 1,
                      "bytes": sum(len(d) for d, _ in files.values()),
                      "cloned": regular if reflink and shares_blocks else counts["cloned"]}
    if not reflink:
        assert counts["cloned"] == 0
    for rel, (data, mode) in files.items():
        a, b = os.stat(src / rel), os.stat(dest / rel)
        assert (dest / rel).read_bytes() == data
        assert stat.S_IMODE(b.st_mode) == mode, rel
        assert b.st_mtime_ns == a.st_mtime_ns, rel
        assert b.st_ino != a.st_ino and b.st_nlink == 1, rel  # a copy, never a hard link
    assert os.stat(dest / "a.txt").st_mtime_ns == OLD
    assert os.stat(dest / "sub" / "deep").st_mtime_ns == OLD
    assert stat.S_IMODE(os.stat(dest / "ro_dir").st_mode) == 0o555
    # links are copied as links, with their targets as written, and never followed
    for name in ("link_in", "link_out", "dir_out", "sub/up_out", "dangling"):
        assert os.path.islink(dest / name) and os.readlink(dest / name) == os.readlink(src / name), name
    assert (dest / "link_in").read_bytes() == files["sub/deep/x.py"][0]
    assert not any("secret.txt" in names for _, _, names in os.walk(dest))
    assert stat.S_ISFIFO(os.lstat(dest / "fifo").st_mode)
    assert not os.path.lexists(dest / "sock")
    # writing to the copy leaves the original alone
    with open(dest / "a.txt", "ab") as f:
        f.write(b"changed\n")
    assert (src / "a.txt").read_bytes() == b"alpha\n"


def make_nested_source(root):
    """Enough files in enough directories for the copy to share them among threads: nested and
    read-only directories full of files, each directory with a time of its own."""
    for d in range(12):
        sub = root / f"d{d}" / ("deep" if d % 3 == 0 else "")
        sub.mkdir(parents=True, exist_ok=True)
        for n in range(30):
            (sub / f"f{n}.txt").write_bytes(f"{d}/{n}\n".encode() * (n + 1))
            os.chmod(sub / f"f{n}.txt", (0o640, 0o755, 0o444)[n % 3])
            os.utime(sub / f"f{n}.txt", ns=(OLD + n, OLD + d))
        os.symlink(f"f{d}.txt", sub / "link")
    dated_directories(root, read_only="deep")


def make_wide_and_deep_source(root):
    """More directories than the copy holds open for its threads at once, and a chain of them
    deeper than that."""
    for d in range(100):
        (root / "wide" / f"d{d}").mkdir(parents=True)
        for n in range(3):
            (root / "wide" / f"d{d}" / f"f{n}").write_text(f"{d}/{n}")
    level = root / "deep"
    for n in range(80):
        level = level / "l"
        level.mkdir(parents=True)
        (level / "f").write_text(str(n))
    dated_directories(root, read_only="l")


def dated_directories(root, read_only):
    for top, dirs, _ in os.walk(root, topdown=False):  # inner directories first: their times stay
        for n, name in enumerate(dirs):
            os.utime(os.path.join(top, name), ns=(OLD, OLD + n))
            if name == read_only:
                os.chmod(os.path.join(top, name), 0o555)


def tree_state(root):
    """Every entry's type and mode, modification time and contents (a link's target), by relative
    path. (Reading a file moves its access time.)"""
    state = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            body = (os.readlink(path) if stat.S_ISLNK(st.st_mode)
                    else pathlib.Path(path).read_bytes() if stat.S_ISREG(st.st_mode) else None)
            state[os.path.relpath(path, root)] = (st.st_mode, st.st_mtime_ns, body)
    return state


@pytest.mark.parametrize("threads", [1, 4, None, 10**30], ids=["1", "4", "None", "huge"])
@pytest.mark.parametrize("make, files, directories", [(make_nested_source, 12 * 30, 1 + 12 + 4),
                                                      (make_wide_and_deep_source, 300 + 80, 1 + 101 + 81)],
                         ids=["nested", "wide-and-deep"])
def test_a_copy_on_threads_is_the_copy_on_one(place, threads, make, files, directories):
    base, _ = place
    src, dest = base / "src", base / "copy"
    src.mkdir()
    make(src)
    before = tree_state(src)
    counts = _quorvel.copy_tree(src, dest, threads=threads)
    assert (counts["files"], counts["directories"]) == (files, directories)
    assert tree_state(dest) == before
    assert os.stat(dest).st_mtime_ns == os.stat(src).st_mtime_ns


@pytest.mark.parametrize("threads", [1, 4])
def test_a_failure_on_any_thread_names_its_file(tmp_path, threads):
    # A file beyond the limit on file sizes fails to copy (Python ignores SIGXFSZ): EFBIG, from
    # whichever thread copied it.
    src = tmp_path / "src"
    src.mkdir()
    make_nested_source(src)
    (src / "d7" / "big.bin").write_bytes(b"x" * (3 << 20))
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, hard))
    try:
        with pytest.raises(OSError) as raised:
            _quorvel.copy_tree(src, tmp_path / "copy", reflink=False, threads=threads)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert raised.value.errno == errno.EFBIG
    assert raised.value.filename == str(tmp_path / "copy" / "d7" / "big.bin")
    assert str(raised.value).startswith(f"[Errno {errno.EFBIG}] cannot copy to: ")


@pytest.mark.parametrize("threads, error, text", [
    (0, ValueError, "copy_tree threads must be at least 1"),
    (-2, ValueError, "copy_tree threads must be at least 1"),
    (True, TypeError, "copy_tree threads must be None or an int, not bool"),
    (2.0, TypeError, "copy_tree threads must be None or an int, not float"),
])
def test_threads_of_the_wrong_kind(tmp_path, threads, error, text):
    (tmp_path / "src").mkdir()
    with pytest.raises(error, match=f"^{text}$"):
        _quorvel.copy_tree(tmp_path / "src", tmp_path / "out", threads=threads)
    assert not (tmp_path / "out").exists()


def test_a_copy_made_inside_its_own_tree_does_not_copy_itself(tmp_path):
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "m.py").write_text("m\n")
    counts = _quorvel.copy_tree(tmp_path / "src", tmp_path / "src" / "copy")
    assert counts["files"] == 1
    assert sorted(os.listdir(tmp_path / "src" / "copy")) == ["pkg"]


def test_files_that_vanish_while_the_tree_is_copied(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    names = [f"f{n}.txt" for n in range(3000)]
    for name in names:
        (src / name).write_text(name)
    stop = threading.Event()

    def remove():
        for name in reversed(names):
            if stop.is_set():
                return
            os.remove(src / name)

    remover = threading.Thread(target=remove)
    remover.start()
    try:
        counts = _quorvel.copy_tree(src, tmp_path / "copy")  # no error for what vanished
    finally:
        stop.set()
        remover.join()
    copied = os.listdir(tmp_path / "copy")
    assert set(copied) <= set(names)
    assert counts["files"] == len(copied)
    assert all((tmp_path / "copy" / name).read_text() == name for name in copied)


@pytest.mark.parametrize("case, error", [
    ("dest exists", FileExistsError),
    ("no source", FileNotFoundError),
    ("source is a file", NotADirectoryError),
    ("no parent for dest", FileNotFoundError),
])
def test_errors_name_the_path(tmp_path, case, error):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f")
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "keep").write_text("keep")
    src, dest = {"dest exists": ("src", "taken"), "no source": ("nothing", "out"),
                 "source is a file": ("src/f", "out"), "no parent for dest": ("src", "no/out")}[case]
    with pytest.raises(error) as raised:
        _quorvel.copy_tree(tmp_path / src, tmp_path / dest)
    assert raised.value.filename in (str(tmp_path / src), str(tmp_path / dest))
    assert str(raised.value).startswith(f"[Errno {raised.value.errno}] cannot ")
    assert (tmp_path / "taken" / "keep").read_text() == "keep"


@pytest.mark.parametrize("src, dest", [(5, "out"), ("src", None)])
def test_paths_of_the_wrong_type(tmp_path, src, dest):
    with pytest.raises(TypeError, match="copy_tree (src|dest) must be a path"):
        _quorvel.copy_tree(src, dest)


def test_unreadable_file_fails_with_its_path(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "locked").write_text("x")
    os.chmod(tmp_path / "src" / "locked", 0)
    with pytest.raises(PermissionError) as raised:
        _quorvel.copy_tree(tmp_path / "src", tmp_path / "out")
    assert raised.value.filename == str(tmp_path / "src" / "locked")
