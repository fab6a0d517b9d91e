import os

import pytest

import _quorvel
from conftest import run_tool


# Every test here runs with the built-in tools in each description style.
@pytest.fixture
def engine(each_style_engine):
    return each_style_engine


def glob(engine, pattern, path=None):
    args = {"pattern": pattern}
    if path is not None:
        args["path"] = path
    return run_tool(engine, "Glob", args)["content"]


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """The five files of the examples, newest first in this order."""
    files = ["a.cpp", "a.js", "b.ts", "src/b.cpp", "src/sub/c.cpp"]
    base = 1_700_000_000
    for age, name in enumerate(files):
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("x")
        t = (base - age) * 10**9
        os.utime(p, ns=(t, t))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_description_and_schema():
    engine = _quorvel.Engine()
    (schema,) = [s for s in engine.tool_schemas() if s["name"] == "Glob"]
    assert schema["description"] == (
        "- Fast file pattern matching tool that works with any codebase size\n"
        "- Supports glob patterns like \"**/*.js\" or \"src/**/*.ts\"\n"
        "- Returns matching file paths sorted by modification time\n"
        "- Use this tool when you need to find files by name patterns")
    assert schema["input_schema"] == {
        "type": "object",
        "properties": {
            "pattern": {"type": "string", "description": 'Glob pattern (e.g., "**/*.cpp", "src/*.hpp")'},
            "path": {"type": "string", "description": 'Root directory to search (default: ".")'},
        },
        "required": ["pattern"],
    }


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("*.CPP", "./a.cpp ./src/b.cpp ./src/sub/c.cpp"),
        ("*.cpp", "./a.cpp ./src/b.cpp ./src/sub/c.cpp"),
        ("src/*.cpp", "./src/b.cpp"),
        ("src/**/*.cpp", "./src/b.cpp ./src/sub/c.cpp"),
        ("src/**/b.cpp", "./src/b.cpp"),  # "**/" also matches no directory at all
        ("**/*.cpp", "./a.cpp ./src/b.cpp ./src/sub/c.cpp"),
        ("./src/*.cpp", ""),
        ("/src/*.cpp", ""),
        ("{*.js,*.ts}", ""),  # inside braces the asterisks are literal
        ("*.{js,ts}", "./a.js ./b.ts"),
        ("?.js", "./a.js"),
        ("??.js", ""),
        ("src?b.cpp", ""),  # "?" never matches a separator
        ("", ""),
    ],
)
def test_examples(engine, tree, pattern, expected):
    want = "".join(p + "\n" for p in expected.split()) or "(no matches)"
    assert glob(engine, pattern) == want


def test_brackets_and_regex_characters_are_literal(engine, tmp_path):
    for name in ["[ab].txt", "a.txt", "x+y(1).md", "xxy1.md"]:
        (tmp_path / name).write_text("")
    assert glob(engine, "[ab].txt", str(tmp_path)) == f"{tmp_path}/[ab].txt\n"
    assert glob(engine, "x+y(1).md", str(tmp_path)) == f"{tmp_path}/x+y(1).md\n"
    assert glob(engine, "{x+y(1),zz}.md", str(tmp_path)) == f"{tmp_path}/x+y(1).md\n"
    assert glob(engine, "{a", str(tmp_path)) == "(no matches)"  # unclosed group takes the rest


def test_roots(engine, tree):
    assert glob(engine, "*.cpp", "src/") == "src/b.cpp\nsrc/sub/c.cpp\n"
    assert glob(engine, "sub/*", "src") == "src/sub/c.cpp\n"
    assert glob(engine, "c.cpp", str(tree)) == f"{tree}/src/sub/c.cpp\n"


@pytest.mark.parametrize("path", ["missing", ""])
def test_missing_root(engine, tree, path):
    assert glob(engine, "*", path) == "Error: Path does not exist: " + path


def test_root_that_is_a_file_is_an_error(engine, tree):
    result = run_tool(engine, "Glob", {"pattern": "*", "path": "a.cpp"})
    assert result["is_error"] is True
    assert result["content"].startswith("Error: ") and "a.cpp" in result["content"]


def test_directories_links_and_backslashes(engine, tmp_path):
    (tmp_path / "dir.cpp").mkdir()
    (tmp_path / "dir.cpp" / "inner.txt").write_text("")
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "f.cpp").write_text("")
    (tmp_path / "to_dir").symlink_to(tmp_path / "real")
    (tmp_path / "to_file.cpp").symlink_to(tmp_path / "real" / "f.cpp")
    (tmp_path / "dangling.cpp").symlink_to(tmp_path / "nowhere")
    (tmp_path / "odd\\name.cpp").write_text("")
    out = glob(engine, "*.cpp", str(tmp_path)).splitlines()
    assert sorted(out) == [f"{tmp_path}/real/f.cpp", f"{tmp_path}/to_file.cpp"]
    # "*" stops at a backslash as at a slash; "**" does not. The listing shows "/".
    assert glob(engine, "**name.cpp", str(tmp_path)) == f"{tmp_path}/odd/name.cpp\n"


def test_newest_first_at_full_resolution(engine, tmp_path):
    t = 1_700_000_000 * 10**9
    for i, name in enumerate(["old.txt", "mid.txt", "new.txt"]):
        (tmp_path / name).write_text("")
        os.utime(tmp_path / name, ns=(t + i, t + i))  # a nanosecond apart
    assert glob(engine, "*.txt", str(tmp_path)).split() == [f"{tmp_path}/{n}" for n in ["new.txt", "mid.txt", "old.txt"]]


@pytest.mark.skipif(os.geteuid() == 0, reason="root enters every directory")
def test_unreadable_directory_is_skipped(engine, tmp_path):
    (tmp_path / "closed").mkdir()
    (tmp_path / "closed" / "a.txt").write_text("")
    (tmp_path / "b.txt").write_text("")
    os.chmod(tmp_path / "closed", 0)
    try:
        assert glob(engine, "*.txt", str(tmp_path)) == f"{tmp_path}/b.txt\n"
        assert glob(engine, "*.txt", str(tmp_path / "closed")) == "(no matches)"
    finally:
        os.chmod(tmp_path / "closed", 0o755)


@pytest.mark.parametrize(
    "args, message",
    [
        ({}, "key 'pattern' not found"),
        ({"pattern": 3}, "[json.exception.type_error.302] type must be string, but is number"),
        ({"pattern": "*", "path": None}, "[json.exception.type_error.302] type must be string, but is null"),
    ],
)
def test_argument_errors(engine, args, message):
    result = run_tool(engine, "Glob", args)
    assert result["is_error"] is True
    assert message in result["content"]
