import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import _quorvel
from conftest import run_tool


# Every test here runs with the built-in tools in each description style.
@pytest.fixture
def engine(each_style_engine):
    return each_style_engine


def grep(engine, pattern, **args):
    args["pattern"] = pattern
    for short in ("i", "A", "B", "C"):
        if short in args:
            args["-" + short] = args.pop(short)
    return run_tool(engine, "Grep", args)["content"]


def write(root, files):
    for name, data in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_description_and_schema():
    engine = _quorvel.Engine()
    (schema,) = [s for s in engine.tool_schemas() if s["name"] == "Grep"]
    assert schema["description"] == (
        "A powerful search tool built on PCRE2\n"
        "\n"
        "  Usage:\n"
        "  - ALWAYS use Grep for search tasks. NEVER invoke `grep` or `rg` as a Bash command. The Grep tool has been "
        "optimized for correct permissions and access.\n"
        '  - Supports full regex syntax (e.g., "log.*Error", "function\\s+\\w+")\n'
        '  - Filter files with glob parameter (e.g., "*.js", "**/*.tsx") or type parameter (e.g., "js", "py", '
        '"rust")\n'
        '  - Output modes: "content" shows matching lines, "files_with_matches" shows only file paths (default), '
        '"count" shows match counts\n'
        "  - Pattern syntax: Uses PCRE2 (not grep) - literal braces need escaping (use `interface\\{\\}` to find "
        "`interface{}` in Go code)\n"
        "  - Multiline matching: By default patterns match within single lines only. For cross-line patterns like "
        "`struct \\{[\\s\\S]*?field`, use `multiline: true`\n")
    s = schema["input_schema"]
    assert s["required"] == ["pattern"] and s["type"] == "object"
    assert sorted(s["properties"]) == sorted(
        ["pattern", "path", "glob", "type", "output_mode", "-i", "-A", "-B", "-C", "context", "head_limit", "offset",
         "multiline"])
    assert s["properties"]["output_mode"] == {
        "type": "string", "description": 'Output format (default: "files_with_matches")',
        "enum": ["content", "files_with_matches", "count"], "default": "files_with_matches"}
    assert s["properties"]["head_limit"]["default"] == 250
    assert s["properties"]["multiline"] == {"type": "boolean", "default": False, "description": (
        "Multiline mode (default: false): the pattern is matched against the whole file, so a match may span lines; "
        '"." does not match a line end unless the pattern says (?s), and ^ and $ match at the start and end of every '
        "line. Content mode shows every line a match touches; count counts matches. Files over 256 MiB are searched "
        "in pieces of whole lines, and a match cannot span two pieces.")}
    assert s["properties"]["type"]["description"] == (
        'Language type filter (e.g., "py", "cpp", "js"). Combined with the glob parameter, a file must pass both.')
    assert "default" not in s["properties"]["pattern"] and "default" not in s["properties"]["path"]


@pytest.mark.parametrize("mode", ["content", "files_with_matches", "count"])
def test_no_match_in_every_mode(engine, cwd, mode):
    write(cwd, {"a.txt": "alpha\n", "empty.txt": ""})
    assert grep(engine, "zeta", output_mode=mode) == "(no matches)"


def test_modes_and_path_order(engine, cwd):
    write(cwd, {"a.py": "hit\n", "a-b.py": "hit\nhit\n", "a/b.py": "x\nhit\n", "B.py": "hit"})
    assert grep(engine, "hit") == "./B.py\n./a/b.py\n./a-b.py\n./a.py\n"
    assert grep(engine, "hit", output_mode="count") == "./B.py:1\n./a/b.py:1\n./a-b.py:2\n./a.py:1\n"
    assert grep(engine, "hit", output_mode="summary") == grep(engine, "hit")
    assert grep(engine, "hit", output_mode="content") == (
        "./B.py:1:hit\n./a/b.py:2:hit\n./a-b.py:1:hit\n./a-b.py:2:hit\n./a.py:1:hit\n")


@pytest.mark.parametrize(
    "args, expected",
    [
        ({"type": "py"}, ["./m.py", "./s.pyi"]),
        ({"type": "py", "glob": "*.js"}, []),  # a file must pass both
        ({"type": "py", "glob": "s*"}, ["./s.pyi"]),
        ({"type": "", "glob": "*.js"}, ["./sub/w.js"]),
        ({"type": "cpp"}, ["./main.c", "./x.cc"]),  # "*.C" ignores case
        ({"type": "cmake"}, ["./CMakeLists.txt", "./sub/t.cmake"]),
        ({"type": "hpp"}, ["./h.h"]),
        ({"glob": "*.js"}, ["./sub/w.js"]),
        ({"glob": "**/*.js"}, ["./sub/w.js"]),
        ({"glob": "sub/*.{js,cmake}"}, ["./sub/t.cmake", "./sub/w.js"]),
        ({"glob": "*.JS"}, ["./sub/w.js"]),
    ],
)
def test_file_filters(engine, cwd, args, expected):
    files = ["m.py", "s.pyi", "main.c", "x.cc", "CMakeLists.txt", "sub/t.cmake", "h.h", "sub/w.js", "n.txt"]
    write(cwd, {f: "needle\n" for f in files})
    if expected == "all":
        expected = sorted("./" + f for f in files)
    assert grep(engine, "needle", **args).split() == (expected or ["(no", "matches)"])


def test_single_file_path_ignores_filters(engine, cwd):
    write(cwd, {"src/code.txt": "one needle\n"})
    assert grep(engine, "needle", path="src/code.txt", type="py", output_mode="content") == (
        "src/code.txt:1:one needle\n")
    assert grep(engine, "needle", path="src//", glob="*.py") == "(no matches)"
    assert grep(engine, "needle", path="src/") == "src/code.txt\n"


@pytest.mark.parametrize(
    "data, reported",
    [
        (b"needle\n" + b"\0", False),  # NUL at byte 7
        (b"needle\n" + b"x" * 504 + b"\0", False),  # NUL at byte 511, the last one probed
        (b"needle\n" + b"x" * 505 + b"\0", True),  # NUL at byte 512 is beyond the probe
        (b"\0" + b"\n" * 600 + b"needle\n", False),
    ],
)
def test_binary_rule(engine, cwd, data, reported):
    write(cwd, {"f.bin": data})
    assert grep(engine, "needle") == ("./f.bin\n" if reported else "(no matches)")


def test_line_ends_and_bytes(engine, cwd):
    write(cwd, {"crlf.txt": b"first\r\nsecond line\r\nlast\r\r\nbare", "bytes.txt": b"\xff\xfe caf\xe9 x\n"})
    content = dict(output_mode="content")
    assert grep(engine, "line$", path="crlf.txt", **content) == "crlf.txt:2:second line\n"
    assert grep(engine, "^bare$", path="crlf.txt", **content) == "crlf.txt:4:bare\n"
    # Only one carriage return is dropped; the other stays part of the line.
    assert grep(engine, "last$", path="crlf.txt", **content) == "(no matches)"
    assert grep(engine, "last\\r$", path="crlf.txt", output_mode="count") == "crlf.txt:1\n"
    # Invalid UTF-8 is searched as bytes; a byte escape finds a single byte.
    assert grep(engine, "caf\\xe9", path="bytes.txt", output_mode="count") == "bytes.txt:1\n"
    assert grep(engine, "^.. caf. x$", path="bytes.txt", output_mode="count") == "bytes.txt:1\n"


def test_dot_anchors_and_case_stay_within_the_line(engine, cwd):
    write(cwd, {"f.txt": b"a\rb\nERROR here\nx\ny\n"})
    count = dict(path="f.txt", output_mode="count")
    assert grep(engine, "a.b", **count) == "(no matches)"  # "." never matches CR
    assert grep(engine, "^b", **count) == "(no matches)"  # nor does ^ after one
    assert grep(engine, "a$", **count) == "(no matches)"
    assert grep(engine, "error", **count) == "(no matches)"
    assert grep(engine, "error", i=True, **count) == "f.txt:1\n"
    assert grep(engine, "x\\sy", **count) == "(no matches)"
    assert grep(engine, "x[\\s\\S]*y", **count) == "(no matches)"
    assert grep(engine, "x[\\s\\S]*y", multiline=True, **count) == "f.txt:1\n"


# Patterns that exercise every way of finding candidate lines (a required literal,
# one search of the whole buffer, line by line), checked against Python's re on
# each line. The lines hold no CR, where the two engines' "." would differ.
ORACLE_LINES = [
    "foo", "foobar", "foo bar", "barfoo", "fooo!", "fo", "f", "", "xxy", "xy", "abcd", "ABCD", "a.b", "aXb",
    "word wordy", "the quick brown fox", "foo\tbaz", "  indented", "x", "y", "zzz foo", "aab", "Foo", "fOO bar",
    "k=1; k=2;", "{}", "a+b", "end", "deadlock", "DeadLock avoided", "x{2}",
]
ORACLE_PATTERNS = [
    "foo", "fo+", "fo*", "fooo?", "f(o|a)o", "a?bc", "x{2}y", "x{0}y", "x{1,}y", "\\bword\\b", "(?=foo)f",
    "foo(?!bar)", "foo(?!\\s)", "(?<=a)b", "(?<!a)b", "^foo$", "^$", "[abc]+d", "a\\.b", "a.b", "", "ab|cd",
    "foo|^x$", "(?i)abc", "foo\\s*$", "\\s", "^\\s+\\w", "(a)(b)?", "k=\\d;", "\\{\\}", "a\\+b", "(foo)+bar",
    "[^a-z]", "\\w+ \\w+", "o{2,}", "[.]", "(?:fo)+", "d$", "fox$|^end", "\\Aend\\z", "x\\{2\\}",
    # no literal to anchor on: found by one search over the whole file, then checked
    "[fo]{3}(?!\\s)", "[xy]\\s[xy]", "(?<=\\s)[a-z]+", "[a-z]\\s*$", "[A-Z]{2,}", "(?:[ab]|c)+d",
]


@pytest.mark.parametrize("caseless", [False, True])
def test_lines_agree_with_a_line_by_line_oracle(engine, cwd, caseless):
    (cwd / "o.txt").write_text("\n".join(ORACLE_LINES) + "\n")
    flags = re.IGNORECASE | re.ASCII if caseless else re.ASCII
    for pattern in ORACLE_PATTERNS:
        want = "".join(f"o.txt:{n}:{line}\n" for n, line in enumerate(ORACLE_LINES, 1)
                       if re.search(pattern.replace("\\z", "\\Z"), line, flags)) or "(no matches)"
        got = grep(engine, pattern, path="o.txt", output_mode="content", head_limit=0, i=caseless)
        assert got == want, pattern


CONTEXT_FILE = "".join(f"line{n}\n" for n in range(1, 13))


@pytest.mark.parametrize(
    "args, expected",
    [
        ({"C": 1, "pattern": "line[35]$"}, "2- 3: 4- 5: 6-"),
        ({"C": 1, "pattern": "line[39]$"}, "2- 3: 4- -- 8- 9: 10-"),
        ({"C": 1, "pattern": "line[36]$"}, "2- 3: 4- 5- 6: 7-"),  # touching ranges merge
        ({"C": 2, "A": 5, "pattern": "line6$"}, "4- 5- 6: 7- 8-"),
        ({"C": 0, "A": 5, "pattern": "line6$"}, "6: 7- 8- 9- 10- 11-"),
        ({"context": 1, "C": -4, "pattern": "line1$"}, "1: 2-"),  # clipped at the start
        ({"B": 2, "pattern": "line12"}, "10- 11- 12:"),  # and at the end
        ({"A": -3, "B": 0, "pattern": "line12"}, "12:"),  # negative widths count as none
    ],
)
def test_context_blocks(engine, cwd, args, expected):
    (cwd / "f.txt").write_text(CONTEXT_FILE)
    args = dict(args)  # the table's dict serves every engine the fixture gives
    pattern = args.pop("pattern")
    out = grep(engine, pattern, path="f.txt", output_mode="content", **args)
    want = []
    for item in expected.split():
        if item == "--":
            want.append("--")
        else:
            n, sep = item[:-1], item[-1]
            want.append(f"f.txt{sep}{n}{sep}line{n}")
    assert out == "".join(w + "\n" for w in want)


def test_context_across_files_and_modes(engine, cwd):
    write(cwd, {"a.txt": "x\nhit\ny\n", "b.txt": "hit\r\nz\n"})
    assert grep(engine, "hit", output_mode="content", C=1) == (
        "./a.txt-1-x\n./a.txt:2:hit\n./a.txt-3-y\n./b.txt:1:hit\n./b.txt-2-z\n")
    assert grep(engine, "hit", A=3) == "./a.txt\n./b.txt\n"
    assert grep(engine, "hit", output_mode="count", C=3) == "./a.txt:1\n./b.txt:1\n"


@pytest.fixture
def many(cwd):
    for n in range(1, 4):
        (cwd / f"f{n}.txt").write_text("".join(f"hit {n}.{k}\n" for k in range(1, 6)))
    return cwd


@pytest.mark.parametrize(
    "args, expected",
    [
        ({"output_mode": "content", "head_limit": 3}, ["1.1", "1.2", "1.3"]),
        ({"output_mode": "content", "head_limit": 0, "offset": 10}, ["3.1", "3.2", "3.3", "3.4", "3.5"]),
        ({"output_mode": "content", "head_limit": -1, "offset": 13}, ["3.4", "3.5"]),
        ({"output_mode": "content", "head_limit": 2, "offset": 4}, ["1.5", "2.1"]),
        ({"output_mode": "content", "offset": 15}, ""),
        ({"offset": 1, "head_limit": 1}, ["./f2.txt"]),
        ({"offset": 3}, ""),  # every item skipped: the empty text, not "(no matches)"
        ({"offset": -5, "output_mode": "count"}, ["./f1.txt:5", "./f2.txt:5", "./f3.txt:5"]),
        ({"output_mode": "count", "head_limit": 1, "offset": 2}, ["./f3.txt:5"]),
    ],
)
def test_paging(engine, many, args, expected):
    out = grep(engine, "hit", **args)
    if expected == "":
        assert out == ""
    elif args.get("output_mode") == "content":
        assert out == "".join(f"./f{e[0]}.txt:{e[2]}:hit {e}\n" for e in expected)
    else:
        assert out == "".join(e + "\n" for e in expected)


def test_paging_counts_context_separators(engine, cwd):
    (cwd / "f.txt").write_text(CONTEXT_FILE)
    out = grep(engine, "line[39]$", path="f.txt", output_mode="content", C=1, offset=2, head_limit=3)
    assert out == "f.txt-4-line4\n--\nf.txt-8-line8\n"


def test_default_limit_is_250(engine, cwd):
    (cwd / "f.txt").write_text("hit\n" * 300)
    assert len(grep(engine, "hit", output_mode="content").splitlines()) == 250


def test_links_are_searched_once_and_not_followed_into_directories(engine, cwd):
    write(cwd, {"real/f.txt": "hit\n"})
    (cwd / "link.txt").symlink_to(cwd / "real" / "f.txt")
    (cwd / "linkdir").symlink_to(cwd / "real")
    assert grep(engine, "hit") == "./link.txt\n./real/f.txt\n"


@pytest.mark.parametrize(
    "args, content",
    [
        ({"pattern": "(", "path": "."}, "Error: Invalid regex pattern: missing closing parenthesis"),
        ({"pattern": "x", "path": "nope"}, "Error: Path does not exist: nope"),
        ({"pattern": "x", "path": ""}, "Error: Path does not exist: "),
        ({"pattern": "(*UTF)x"}, "Error: Invalid regex pattern: "),  # bytes stay bytes
    ],
)
def test_reported_failures(engine, cwd, args, content):
    result = run_tool(engine, "Grep", args)
    assert "is_error" not in result
    assert result["content"].startswith(content)


@pytest.mark.parametrize(
    "args, message",
    [
        ({}, "key 'pattern' not found"),
        ({"pattern": 1}, "type must be string, but is number"),
        ({"pattern": "x", "-A": "3"}, "type must be number, but is string"),
        ({"pattern": "x", "-i": 1}, "type must be boolean, but is number"),
        ({"pattern": "x", "path": "/dev/null"}, "Not a directory"),
    ],
)
def test_raised_failures(engine, cwd, args, message):
    result = run_tool(engine, "Grep", args)
    assert result["is_error"] is True
    assert result["content"].startswith("Error: ") and message in result["content"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root enters every directory")
def test_unreadable_directory_is_skipped(engine, cwd):
    write(cwd, {"closed/a.txt": "hit\n", "b.txt": "hit\n"})
    os.chmod(cwd / "closed", 0)
    try:
        assert grep(engine, "hit") == "./b.txt\n"
        assert grep(engine, "hit", path="closed") == "(no matches)"
    finally:
        os.chmod(cwd / "closed", 0o755)


def run_isolated(tmp_path, pattern, data):
    """Runs one Grep in a fresh interpreter, so that a crash fails one test only."""
    (tmp_path / "long.txt").write_bytes(data)
    code = textwrap.dedent(f"""
        import _quorvel
        e = _quorvel.Engine()
        e.step([{{"type": "tool_use", "id": "t", "name": "Grep",
                 "input": {{"pattern": {pattern!r}, "path": ".", "output_mode": "count"}}}}])
        print(e.messages[-1]["content"][0]["content"], end="")
    """)
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize(
    "pattern, data, expected",
    [
        ("(a|b)*c", b"x\n" + b"ab" * 500_000 + b"c\n", "./long.txt:1\n"),
        ("(a|b)*c", b"ab" * 500_000 + b"\n", "(no matches)"),
        (".*x", b"y" * 1_000_000 + b"x\n", "./long.txt:1\n"),
        ("[^z]*z", b"y" * 1_000_000 + b"\n", "(no matches)"),
    ],
)
def test_megabyte_lines(tmp_path, pattern, data, expected):
    assert run_isolated(tmp_path, pattern, data) == expected


def test_catastrophic_pattern_is_a_prompt_error(tmp_path):
    out = run_isolated(tmp_path, "(a+)+$", b"fine\n" + b"a" * 40 + b"!\n")
    assert out.startswith("Error: ") and "./long.txt:2" in out


# Unlimited output, so that the walk cannot stop early and finish before the signal.
@pytest.mark.parametrize("tool, args", [("Grep", {"pattern": "hit", "output_mode": "content", "head_limit": 0}),
                                        ("Glob", {"pattern": "**/*.txt"})])
def test_ctrl_c_stops_a_long_walk(engine, cwd, tool, args):
    for d in range(40):
        write(cwd, {f"d{d}/f{k}.txt": "hit\n" for k in range(100)})

    def interrupt(signum, frame):
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.step([{"type": "tool_use", "id": "t", "name": tool, "input": args}])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The walk stopped inside the tool: no result was recorded.
    assert all(m["role"] == "assistant" for m in engine.messages)
