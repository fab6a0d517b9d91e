import re
import time

import pytest

from conftest import content_report, run_tool
from test_grep import cwd, grep, write  # noqa: F401 (cwd is a fixture)

# Files for the multiline oracle. No carriage returns: there "$" and "." of the two
# engines differ by design (a CR ends a line here, not in Python's re).
FILES = {
    "a.c": "struct lock {\n  int n;\n  mutex m;\n};\n\nstruct plain { int x; };\nstruct odd {\n}\n"
           "begin one\nmiddle\nend one\nbegin two end\n",
    "b.txt": "foo\n  bar\nfoo bar\n\n\nlast line without feed",
    "empty.txt": "",
    "blank.txt": "\n\n",
}

PATTERNS = [
    r"struct \w+ \{[^}]*?mutex",
    r"\{\n",
    r"\};?\n\n",  # ends on a line feed: touches the line it ends, not the next
    r"\n\w+",  # begins on a line feed: touches the line the feed ends
    r"^$",
    r"^\s*$",
    r"(?s)begin.*?end",
    r"begin.*?end",  # "." still stops at a line end
    r"^end", r"one$", r"\n", r"x*", r"\w+\s+\w+",
    r"foo(?=\n\s*bar)", r"(?<=\}\n)\w+", r"\Astruct", r"feed\Z",  # no final line feed: the same end in both
    r"^(?:.*\n){2}", r"[^}]*mutex", r"(bar|one)\n+(foo|end|$)",
]


def oracle(pattern, text, flags):
    """(first line, last line) of each match, as Python's re finds them in multiline mode."""
    spans = []
    for m in re.finditer(pattern, text, flags | re.MULTILINE | re.ASCII):
        b, e = m.span()
        if b >= len(text) and (not text or text.endswith("\n")):
            break  # past the last line
        spans.append((text.count("\n", 0, b) + 1, text.count("\n", 0, max(b, e - 1)) + 1))
    return spans


def expected(pattern, flags, mode, before=0, after=0):
    out = []
    for name in sorted(FILES):
        text, path = FILES[name], "./" + name
        spans = oracle(pattern, text, flags)
        if not spans:
            continue
        if mode == "files_with_matches":
            out.append(path)
        elif mode == "count":
            out.append(f"{path}:{len(spans)}")
        else:
            lines = text.split("\n")[:-1] if text.endswith("\n") else text.split("\n")
            touched = {n - 1 for first, last in spans for n in range(first, last + 1)}
            out += content_report(path, lines, touched, before, after)
    return "".join(line + "\n" for line in out) or "(no matches)"


@pytest.fixture
def tree(cwd):
    write(cwd, FILES)
    return cwd


@pytest.mark.parametrize(
    "mode, context",
    [("content", {}), ("count", {}), ("files_with_matches", {}), ("content", {"B": 1}), ("content", {"A": 2}),
     ("content", {"C": 1})],
)
@pytest.mark.parametrize("caseless", [False, True])
def test_agrees_with_python_re_in_multiline_mode(engine, tree, mode, context, caseless):
    flags = re.IGNORECASE if caseless else 0
    before, after = context.get("B", context.get("C", 0)), context.get("A", context.get("C", 0))
    for pattern in PATTERNS:
        want = expected(pattern, flags, mode, before, after)
        got = grep(engine, pattern, multiline=True, output_mode=mode, head_limit=0, i=caseless, **context)
        assert got == want, pattern


def test_a_match_may_span_lines_only_in_multiline_mode(engine, tree):
    pattern = r"struct \w+ \{[\s\S]*?mutex"
    assert grep(engine, pattern) == "(no matches)"
    assert grep(engine, pattern, multiline=True, output_mode="content") == (
        "./a.c:1:struct lock {\n./a.c:2:  int n;\n./a.c:3:  mutex m;\n")


def test_multiline_paging_and_crlf(engine, cwd):
    write(cwd, {"w.txt": "a {\r\nb\r\n}\r\nc {\r\n}\r\n"})
    # Lines are reported without their CR; "$" matches before CR LF, as on one line.
    out = grep(engine, r"\{$[^}]*\}", path="w.txt", multiline=True, output_mode="content")
    assert out == "w.txt:1:a {\nw.txt:2:b\nw.txt:3:}\nw.txt:4:c {\nw.txt:5:}\n"
    out = grep(engine, r"\{$[^}]*\}", path="w.txt", multiline=True, output_mode="content", offset=2, head_limit=2)
    assert out == "w.txt:3:}\nw.txt:4:c {\n"
    assert grep(engine, r"\{$[^}]*\}", path="w.txt", multiline=True, output_mode="count") == "w.txt:2\n"


@pytest.mark.parametrize(
    "pattern, data",
    [
        (r"(?s)(.*)*z", (b"word " * 10 + b"\n") * 200_000),
        (r"^(\w+\s?)*$", (b"word " * 10 + b"!\n") * 200_000),
    ],
)
def test_runaway_multiline_pattern_gives_up_promptly(engine, cwd, pattern, data):
    write(cwd, {"big.txt": data})
    assert len(data) >= 10_000_000
    start = time.monotonic()
    out = grep(engine, pattern, multiline=True, output_mode="count")
    elapsed = time.monotonic() - start
    assert out.startswith("Error: Regex search gave up at ./big.txt:1: ")
    assert elapsed < 10  # generous: it takes a fraction of a second


# Every type, and the files it must find among all of these (a file's types).
TYPED_FILES = {
    "main.rs": "rs rust", "src/lib.rs": "rs rust", "Main.go": "go", "A.java": "java", "a.kt": "kt kotlin",
    "build.kts": "kt kotlin", "a.scala": "scala", "build.sbt": "scala", "a.swift": "swift",
    "a.c": "c cpp",  # the cpp glob "*.C" ignores case
    "a.h": "c hpp", "a.cpp": "cpp", "x/a.cc": "cpp", "a.hpp": "hpp", "a.cs": "cs", "a.js": "js", "a.mjs": "js",
    "a.jsx": "jsx", "a.ts": "ts", "a.tsx": "ts tsx", "a.py": "py", "a.pyi": "py", "a.rb": "rb", "a.php": "php",
    "a.sh": "sh", "a.bash": "sh", "a.lua": "lua", "a.pl": "perl", "a.pm": "perl", "a.R": "r", "b.r": "r",
    "a.sql": "sql", "a.html": "html", "a.css": "css", "a.scss": "css scss", "a.json": "json", "a.yml": "yaml",
    "a.yaml": "yaml", "a.toml": "toml", "a.xml": "xml", "a.xsd": "xml", "a.md": "md", "notes.txt": "txt",
    "Makefile": "make", "sub/makefile": "make", "rules.mk": "make", "CMakeLists.txt": "cmake txt",
    "x.cmake": "cmake", "Dockerfile": "docker", "Dockerfile.dev": "docker", "api.proto": "proto",
    "README": "", "a.dat": "",
}
TYPES = sorted({t for types in TYPED_FILES.values() for t in types.split()})


def test_every_required_type_is_known():
    required = ("rust go java kotlin scala swift c cpp cs js ts tsx jsx py rb php sh lua perl r sql html css scss "
                "json yaml toml xml md txt make cmake docker proto").split()
    assert set(required) <= set(TYPES)


def test_type_table(engine, cwd):
    write(cwd, {name: "needle\n" for name in TYPED_FILES})
    for t in TYPES:
        want = sorted("./" + name for name, types in TYPED_FILES.items() if t in types.split())
        assert grep(engine, "needle", type=t).split() == want, t


@pytest.mark.parametrize("name", ["PY", "rust2", "c++"])
def test_unknown_type_is_an_error(engine, cwd, name):
    write(cwd, {"a.py": "needle\n"})
    result = run_tool(engine, "Grep", {"pattern": "needle", "type": name})
    assert "is_error" not in result
    known = ", ".join(sorted(TYPES))
    assert result["content"] == f"Error: Unknown file type: {name} (known: {known})"


@pytest.mark.parametrize(
    "args, expected",
    [
        ({"type": "py", "glob": "tests/**"}, ["./tests/t.py"]),
        ({"type": "py", "glob": "*.pyi"}, ["./s.pyi"]),
        ({"type": "c", "glob": "*.py"}, ["(no", "matches)"]),
        ({"type": "make", "glob": "sub/*"}, ["./sub/Makefile"]),
        ({"type": "py", "glob": ""}, ["./m.py", "./s.pyi", "./tests/t.py"]),
    ],
)
def test_glob_and_type_filter_by_both(engine, cwd, args, expected):
    write(cwd, {f: "needle\n" for f in ["m.py", "s.pyi", "tests/t.py", "tests/t.c", "sub/Makefile", "Makefile"]})
    assert grep(engine, "needle", **args).split() == expected
