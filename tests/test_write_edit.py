import errno
import json
import os
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

import _quorvel
from conftest import run_tool


# Every test here runs with the built-in tools in each description style.
@pytest.fixture
def engine(each_style_engine):
    return each_style_engine


def write(engine, path, content):
    block = run_tool(engine, "Write", {"file_path": str(path), "content": content})
    return block["content"]


def edit(engine, path, old, new, **kw):
    block = run_tool(engine, "Edit", {"file_path": str(path), "old_string": old, "new_string": new, **kw})
    return block["content"]


def leftovers(directory, *expected):
    """Names in `directory` besides the expected ones (temporary files left behind)."""
    return sorted(set(os.listdir(directory)) - set(expected))


def run_python(code, *, user=None):
    """Runs `code` in a fresh interpreter (optionally as another user); returns its stdout."""
    # Everything is imported before privileges are dropped: the interpreter's own
    # files need not be readable by that user.
    drop = f"os.setgroups([]); os.setgid({user}); os.setuid({user})\n" if user is not None else ""
    prelude = "import json, os, resource, _quorvel\n" + drop
    done = subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


TOOL_CALL = """
def call(name, input):
    e = _quorvel.Engine()
    e.step([{"type": "tool_use", "id": "1", "name": name, "input": input}])
    return e.messages[-1]["content"][0]["content"]
"""


def test_schemas():
    engine = _quorvel.Engine()
    schemas = {s["name"]: s for s in engine.tool_schemas()}
    assert schemas["Write"]["description"] == (
        "Creates or overwrites a file. Intermediate directories are created automatically.\n"
        "If the file already exists it is completely overwritten."
    )
    assert schemas["Write"]["input_schema"] == {
        "type": "object",
        "properties": {
            "file_path": {"type": "string", "description": "Path to the file to write"},
            "content": {"type": "string", "description": "Content to write to the file"},
        },
        "required": ["file_path", "content"],
    }
    desc = schemas["Edit"]["description"]
    assert desc.startswith("Performs exact string replacements in files.\n\nUsage:\n- You must use your `Read` tool")
    assert desc.endswith("This parameter is useful if you want to rename a variable for instance.")
    assert desc.count("\n") == 8
    assert schemas["Edit"]["input_schema"] == {
        "type": "object",
        "properties": {
            "file_path": {"type": "string", "description": "Path to the file to modify"},
            "old_string": {"type": "string", "description": "Original string to replace (must match exactly)"},
            "new_string": {"type": "string", "description": "Replacement string"},
            "replace_all": {
                "type": "boolean",
                "description": "Whether to replace all occurrences (default false)",
                "default": False,
            },
        },
        "required": ["file_path", "old_string", "new_string"],
    }


# --- Write -----------------------------------------------------------------


@pytest.mark.parametrize("content, nbytes", [("hello\n", 6), ("", 0), ("é", 2), ("a\r\nb", 4)])
def test_write_creates_missing_directories(engine, tmp_path, content, nbytes):
    p = tmp_path / "a" / "b" / "c.txt"
    assert write(engine, p, content) == f"OK: Written {nbytes} bytes to {p}"
    assert p.read_bytes() == content.encode()
    assert leftovers(p.parent, "c.txt") == []


def test_write_replaces_longer_file_and_keeps_mode(engine, tmp_path):
    p = tmp_path / "f.txt"
    p.write_text("x" * 1000)
    p.chmod(0o640)
    assert write(engine, p, "short") == f"OK: Written 5 bytes to {p}"
    assert p.read_bytes() == b"short"
    assert stat.S_IMODE(p.stat().st_mode) == 0o640
    assert leftovers(tmp_path, "f.txt") == []


def test_write_relative_path_and_new_file_mode(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    old_umask = os.umask(0o027)
    try:
        assert write(engine, "notes.txt", "n") == "OK: Written 1 bytes to notes.txt"
    finally:
        os.umask(old_umask)
    assert (tmp_path / "notes.txt").read_text() == "n"
    assert stat.S_IMODE((tmp_path / "notes.txt").stat().st_mode) == 0o640


def test_write_follows_symlink(engine, tmp_path):
    real = tmp_path / "real.txt"
    real.write_text("old")
    (tmp_path / "link.txt").symlink_to("real.txt")
    assert write(engine, tmp_path / "link.txt", "new").startswith("OK: ")
    assert (tmp_path / "link.txt").is_symlink()
    assert real.read_text() == "new"
    # A dangling link creates the file it names, as opening it for writing would.
    (tmp_path / "dangling").symlink_to("created.txt")
    assert write(engine, tmp_path / "dangling", "c").startswith("OK: ")
    assert (tmp_path / "dangling").is_symlink() and (tmp_path / "created.txt").read_text() == "c"


def test_write_keeps_hard_links_together(engine, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_text("old")
    os.link(a, b)
    assert write(engine, a, "new").startswith("OK: ")
    assert b.read_text() == "new" and os.path.samefile(a, b)


def test_write_to_fifo_stays_fifo(engine, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []

    def drain():
        with open(fifo, "rb") as f:
            got.append(f.read())

    reader = threading.Thread(target=drain)
    reader.start()
    assert write(engine, fifo, "through") == f"OK: Written 7 bytes to {fifo}"
    reader.join(10)
    assert got == [b"through"] and stat.S_ISFIFO(fifo.lstat().st_mode)


def test_write_errors(engine, tmp_path):
    (tmp_path / "file").write_text("f")
    result = write(engine, tmp_path / "file" / "sub" / "x.txt", "c")
    assert result in {"Error: Cannot create directory: " + os.strerror(e) for e in (errno.ENOTDIR, errno.EEXIST)}
    assert write(engine, tmp_path, "c") == f"Error: Cannot open for writing: {tmp_path}"
    nul = str(tmp_path / "file") + "\x00junk"
    assert write(engine, nul, "c") == f"Error: Cannot open for writing: {nul}"
    assert (tmp_path / "file").read_text() == "f"


@pytest.mark.parametrize(
    "input, message",
    [
        ({"content": "x"}, "[json.exception.out_of_range.403] key 'file_path' not found"),
        ({"file_path": "x"}, "[json.exception.out_of_range.403] key 'content' not found"),
        ({"file_path": "x", "content": None}, "[json.exception.type_error.302] type must be string, but is null"),
        ([1], "[json.exception.type_error.305] cannot use operator[] with a string argument with array"),
    ],
)
def test_write_argument_errors(engine, tmp_path, monkeypatch, input, message):
    monkeypatch.chdir(tmp_path)
    block = run_tool(engine, "Write", input)
    assert (block["content"], block["is_error"]) == ("Error: " + message, True)
    assert os.listdir(tmp_path) == []


# --- Edit ------------------------------------------------------------------


@pytest.mark.parametrize(
    "before, old, new, replace_all, result, after",
    [
        (b"hello world\n", "world", "there", False, "OK: Replaced 1 occurrence(s) in {p}", b"hello there\n"),
        (b"one two", "two", "two", False, "OK: Replaced 1 occurrence(s) in {p}", b"one two"),
        (b"solo", "solo", "x", True, "OK: Replaced 1 occurrence(s) in {p}", b"x"),
        (b"xxx", "x", "xx", True, "OK: Replaced 3 occurrence(s) in {p}", b"xxxxxx"),
        (b"aaa", "aa", "b", True, "OK: Replaced 1 occurrence(s) in {p}", b"ba"),
        (b"a-b-c", "-", "", True, "OK: Replaced 2 occurrence(s) in {p}", b"abc"),
        (b"a\r\nb\r\n", "a\r\nb", "c", False, "OK: Replaced 1 occurrence(s) in {p}", b"c\r\n"),
        (b"caf\xc3\xa9!", "é", "e", False, "OK: Replaced 1 occurrence(s) in {p}", b"cafe!"),
        (b"aaa", "aa", "b", False,
         "Error: old_string appears multiple times. Provide more surrounding context to make it unique, "
         "or set replace_all=true.", b"aaa"),
        (b"a\r\nb\r\n", "a\nb", "c", False, "Error: old_string not found in {p}", b"a\r\nb\r\n"),
        (b"", "a", "b", False, "Error: old_string not found in {p}", b""),
        (b"ab", "abc", "x", True, "Error: old_string not found in {p}", b"ab"),
        (b"Hello", "hello", "x", False, "Error: old_string not found in {p}", b"Hello"),
        (b"text", "", "x", False, "Error: old_string must not be empty", b"text"),
    ],
)
def test_edit(engine, tmp_path, before, old, new, replace_all, result, after):
    p = tmp_path / "f.txt"
    p.write_bytes(before)
    assert edit(engine, p, old, new, replace_all=replace_all) == result.format(p=p)
    assert p.read_bytes() == after
    assert leftovers(tmp_path, "f.txt") == []


def test_edit_unopenable_file_wins_over_empty_old_string(engine, tmp_path):
    missing = tmp_path / "missing"
    assert edit(engine, missing, "", "x") == f"Error: Cannot open file: {missing}"
    assert edit(engine, tmp_path, "a", "b") == f"Error: Cannot open file: {tmp_path}"


def test_edit_replace_all_matches_bytes_replace(engine, tmp_path):
    # Several megabytes with matches on both sides of every internal buffer boundary.
    unit = b"alpha beta\r\ngamma " * 7 + b"\x00\xff"
    data = unit * 30000
    p = tmp_path / "big.bin"
    p.write_bytes(data)
    assert edit(engine, p, "beta", "BETA-LONGER", replace_all=True) == f"OK: Replaced {7 * 30000} occurrence(s) in {p}"
    assert p.read_bytes() == data.replace(b"beta", b"BETA-LONGER")


def test_edit_through_symlink_keeps_link_and_mode(engine, tmp_path):
    real = tmp_path / "real.py"
    real.write_text("x = 1\n")
    real.chmod(0o751)
    (tmp_path / "link.py").symlink_to(real)
    assert edit(engine, tmp_path / "link.py", "1", "2").startswith("OK: ")
    assert (tmp_path / "link.py").is_symlink()
    assert real.read_text() == "x = 2\n"
    assert stat.S_IMODE(real.stat().st_mode) == 0o751


@pytest.mark.parametrize(
    "input, message",
    [
        ({"file_path": "f", "old_string": "a", "new_string": "b", "replace_all": 1},
         "[json.exception.type_error.302] type must be boolean, but is number"),
        ({"file_path": "f", "old_string": "a", "new_string": "b", "replace_all": "true"},
         "[json.exception.type_error.302] type must be boolean, but is string"),
        ({"file_path": "f", "old_string": "a"}, "[json.exception.out_of_range.403] key 'new_string' not found"),
        ({"file_path": "f", "old_string": 1, "new_string": "b"},
         "[json.exception.type_error.302] type must be string, but is number"),
    ],
)
def test_edit_argument_errors(engine, tmp_path, monkeypatch, input, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "f").write_text("a")
    block = run_tool(engine, "Edit", input)
    assert (block["content"], block["is_error"]) == ("Error: " + message, True)
    assert (tmp_path / "f").read_text() == "a"


# --- failures half-way and permissions ---------------------------------------


@pytest.mark.parametrize(
    "name, input, result",
    [
        ("Write", {"content": "y" * 5000}, "Error: Write failed for: {p}"),
        ("Edit", {"old_string": "o", "new_string": "O" * 100, "replace_all": True}, "Error: Write failed for: {p}"),
    ],
)
def test_failed_write_leaves_original_intact(tmp_path, name, input, result):
    p = tmp_path / "keep.txt"
    original = b"original content\n" * 20
    p.write_bytes(original)
    out = run_python(
        TOOL_CALL
        + f"""
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
print(json.dumps(call({name!r}, dict(file_path={str(p)!r}, **{input!r}))))
"""
    )
    assert json.loads(out) == result.format(p=p)
    assert p.read_bytes() == original
    assert leftovers(tmp_path, "keep.txt") == []


@pytest.fixture
def shared_dir():
    """A directory an unprivileged user can reach, for permission checks that root would bypass."""
    d = tempfile.mkdtemp(prefix="quorvel-perm-")
    os.chmod(d, 0o777)
    yield d
    subprocess.run(["rm", "-rf", d], check=True)


def test_permissions_are_not_bypassed(shared_dir):
    user = 65534 if os.geteuid() == 0 else None
    ro_file = os.path.join(shared_dir, "readonly.txt")
    locked = os.path.join(shared_dir, "locked")
    in_locked = os.path.join(locked, "writable.txt")
    with open(ro_file, "w") as f:
        f.write("keep")
    os.chmod(ro_file, 0o444)
    os.mkdir(locked)
    with open(in_locked, "w") as f:
        f.write("old")
    os.chmod(in_locked, 0o666)
    os.chmod(locked, 0o555)  # no new files here: the write goes in place
    others = os.path.join(shared_dir, "others.txt")  # a replacement could not keep its owner
    with open(others, "w") as f:
        f.write("old")
    os.chmod(others, 0o666)
    owner = os.stat(others).st_uid
    out = run_python(
        TOOL_CALL
        + f"""
print(json.dumps([call("Write", {{"file_path": {ro_file!r}, "content": "x"}}),
                  call("Edit", {{"file_path": {ro_file!r}, "old_string": "keep", "new_string": "x"}}),
                  call("Write", {{"file_path": {in_locked!r}, "content": "new"}}),
                  call("Edit", {{"file_path": {in_locked!r}, "old_string": "new", "new_string": "newer"}}),
                  call("Write", {{"file_path": {others!r}, "content": "mine"}})]))
""",
        user=user,
    )
    assert json.loads(out) == [
        f"Error: Cannot open for writing: {ro_file}",
        f"Error: Cannot write file: {ro_file}",
        f"OK: Written 3 bytes to {in_locked}",
        f"OK: Replaced 1 occurrence(s) in {in_locked}",
        f"OK: Written 4 bytes to {others}",
    ]
    st = os.stat(others)
    assert (st.st_uid, stat.S_IMODE(st.st_mode), Path(others).read_text()) == (owner, 0o666, "mine")
    assert Path(ro_file).read_text() == "keep"
    assert Path(in_locked).read_text() == "newer"
    assert sorted(os.listdir(locked)) == ["writable.txt"]
