import os
import subprocess

import pytest

import _quorvel
from conftest import run_tool


# Every test here runs with the built-in tools in each description style.
@pytest.fixture
def engine(each_style_engine):
    return each_style_engine


def read(engine, path, **kw):
    block = run_tool(engine, "Read", {"file_path": str(path), **kw})
    return block["content"], block.get("is_error", False)


@pytest.fixture
def lines_file(tmp_path):
    def make(n, name="f.txt"):
        p = tmp_path / name
        p.write_bytes(b"".join(b"line %d\n" % i for i in range(1, n + 1)))
        return p

    return make


def test_schema_and_description():
    engine = _quorvel.Engine()
    schema = next(s for s in engine.tool_schemas() if s["name"] == "Read")
    assert schema["description"] == (
        "Reads a file from the local filesystem and returns it with line numbers.\n"
        "Large files are automatically truncated (default 2000 lines). Partial reading via offset/limit is supported."
    )
    assert schema["input_schema"] == {
        "type": "object",
        "properties": {
            "file_path": {"type": "string", "description": "Absolute or relative path to the file to read"},
            "offset": {
                "type": "integer",
                "description": "Line number to start reading from (0-indexed, default 0)",
                "default": 0,
            },
            "limit": {"type": "integer", "description": "Maximum number of lines to read (default 2000)", "default": 2000},
        },
        "required": ["file_path"],
    }


@pytest.mark.parametrize(
    "data, kw, expected",
    [
        (b"", {}, "(empty file)"),
        (b"a\r\nb", {}, "1\ta\n2\tb\n"),
        (b"\n", {}, "1\t\n"),
        (b"a\nb\n", {"offset": 5}, "(empty file)"),
        (b"a\nb\n", {"offset": -3}, "1\ta\n2\tb\n"),
        (b"a\nb\nc\nd\n", {"offset": 3.9}, "4\td\n"),
        (b"a\nb\nc\n", {"offset": 1, "limit": 10**9}, "2\tb\n3\tc\n"),
        (b"a\r\r\nb\r", {}, "1\ta\r\n2\tb\n"),  # only one carriage return is dropped
        (b"x\x00y\n", {}, "1\tx\x00y\n"),
        (b"\xff\xfe\n", {}, "1\t\ufffd\ufffd\n"),  # raw bytes; Python sees them decoded with replacement
    ],
)
def test_contents(engine, tmp_path, data, kw, expected):
    p = tmp_path / "f"
    p.write_bytes(data)
    assert read(engine, p, **kw) == (expected, False)


@pytest.mark.parametrize("limit", [0, -5, 1])
def test_small_limit_shows_one_line_and_notice(engine, lines_file, limit):
    text, _ = read(engine, lines_file(3), limit=limit)
    assert text == "1\tline 1\n\n[...truncated: showing lines 1-1 of 3. Use offset=1 to continue reading...]"


@pytest.mark.parametrize(
    "n, kw, shown, notice",
    [
        (2000, {}, (1, 2000), None),
        (2001, {}, (1, 2000), "[...truncated: showing lines 1-2000 of 2001. Use offset=2000 to continue reading...]"),
        (2500, {}, (1, 2000), "[...truncated: showing lines 1-2000 of 2500. Use offset=2000 to continue reading...]"),
        (2500, {"offset": 2000}, (2001, 2500), None),
        (10, {"offset": 2, "limit": 3}, (3, 5), "[...truncated: showing lines 3-5 of 10. Use offset=5 to continue reading...]"),
    ],
)
def test_window_and_truncation_notice(engine, lines_file, n, kw, shown, notice):
    text, _ = read(engine, lines_file(n), **kw)
    body = "".join(f"{i}\tline {i}\n" for i in range(shown[0], shown[1] + 1))
    assert text == (body if notice is None else body + "\n" + notice)


def test_unopenable_paths(engine, tmp_path):
    missing = tmp_path / "nope.txt"
    assert read(engine, missing) == (f"Error: Cannot open file: {missing}", False)
    assert read(engine, tmp_path) == (f"Error: Cannot open file: {tmp_path}", False)
    # A NUL byte must not cut the path down to another, existing file.
    (tmp_path / "real").write_text("secret\n")
    path = str(tmp_path / "real") + "\x00.txt"
    assert read(engine, path) == (f"Error: Cannot open file: {path}", False)


def test_relative_path_uses_current_directory(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rel.txt").write_text("hi\n")
    assert read(engine, "rel.txt") == ("1\thi\n", False)


@pytest.mark.parametrize(
    "input, message",
    [
        ({}, "[json.exception.out_of_range.403] key 'file_path' not found"),
        ({"file_path": 3}, "[json.exception.type_error.302] type must be string, but is number"),
        ({"file_path": "x", "offset": "1"}, "[json.exception.type_error.302] type must be number, but is string"),
        ({"file_path": "x", "offset": None}, "[json.exception.type_error.302] type must be number, but is null"),
        ({"file_path": "x", "limit": [1]}, "[json.exception.type_error.302] type must be number, but is array"),
        ("x", "[json.exception.type_error.305] cannot use operator[] with a string argument with string"),
    ],
)
def test_argument_errors(engine, input, message):
    block = run_tool(engine, "Read", input)
    assert block["content"] == "Error: " + message
    assert block["is_error"] is True


def test_default_tools_lists_the_file_tools_in_order():
    names = [s["name"] for s in _quorvel.default_tools()]
    assert names[:4] == ["Read", "Write", "Edit", "Bash"]


def reference_read(data, offset=0, limit=2000):
    lines = data.split(b"\n")
    if data.endswith(b"\n") or not data:
        lines.pop()
    lines = [line[:-1] if line.endswith(b"\r") else line for line in lines]
    total = len(lines)
    start = min(max(offset, 0), total)
    span = max(limit, 1)
    end = min(start + span, total)
    out = b"".join(b"%d\t%s\n" % (i + 1, lines[i]) for i in range(start, end))
    if start + span < total:
        out += b"\n[...truncated: showing lines %d-%d of %d. Use offset=%d to continue reading...]" % (
            start + 1, end, total, end)
    return out.decode("utf-8", "replace") or "(empty file)"


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    # Lines that straddle megabyte boundaries, one with its carriage return just before
    # a boundary and its line feed just after, and a last line without a line feed.
    mib = 1 << 20
    data = b"x" * (mib - 1) + b"\r\n" + b"short\r\n" * 3000 + b"y" * (mib + 123) + b"\n"
    data += b"".join(b"row %d\n" % i for i in range(5000)) + b"tail\r"
    path = tmp_path_factory.mktemp("big") / "big.txt"
    path.write_bytes(data)
    return path, data


@pytest.mark.parametrize(
    "kw",
    [{}, {"offset": 0, "limit": 1}, {"offset": 1, "limit": 3002}, {"offset": 2999, "limit": 5},
     {"offset": 3000, "limit": 10**6}, {"offset": 8002}, {"offset": 8003}],
)
def test_large_file_matches_reference(engine, big_file, kw):
    path, data = big_file
    assert read(engine, path, **kw) == (reference_read(data, **kw), False)


def test_ctrl_c_stops_waiting_on_a_silent_pipe(engine, tmp_path):
    # Another process presses Ctrl-C: no thread of ours runs while the tool holds the
    # interpreter lock. The pipe has a writer (us) that never writes.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDWR)
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.step([{"type": "tool_use", "id": "z", "name": "Read",
                          "input": {"file_path": str(fifo), "offset": 1}}])
    finally:
        killer.wait()
        os.close(held)
