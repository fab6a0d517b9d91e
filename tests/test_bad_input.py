"""Every argument of every built-in tool given every wrong JSON type, left out, null,
huge (10 MB), and holding NUL bytes or invalid UTF-8: the call answers with text,
the engine stays usable, and nothing outside the scratch directory changes."""

import os
import urllib.request

import pytest

import _quorvel

SCHEMAS = {s["name"]: s["input_schema"] for s in _quorvel.default_tools()}
HUGE = 10 * 1024 * 1024

# A harmless valid input per tool; each case spoils one argument of it.
VALID = {
    "Read": {"file_path": "f.txt"},
    "Write": {"file_path": "w.txt", "content": "x"},
    "Edit": {"file_path": "f.txt", "old_string": "alpha", "new_string": "omega"},
    "Bash": {"command": "true"},
    "Grep": {"pattern": "alpha"},
    "Glob": {"pattern": "*.txt"},
    "WebFetch": {"url": "http://127.0.0.1:9/page"},
    "WebSearch": {"query": "q"},
}
PATHS = {"file_path", "path"}

WRONG_TYPES = {
    "string": [0, -1.5, True, [], {}, ["a"], {"a": "b"}],
    "integer": ["1", "", [], {}, [1], {"n": 1}],
    "number": ["1", [], {}],
    "boolean": ["true", "", [], {}, [True]],
}
MISSING = object()


def spoiled_values(prop, kind):
    """(label, value) pairs that no well-behaved model would send for this argument."""
    yield "missing", MISSING
    yield "null", None
    for v in WRONG_TYPES.get(kind, []):
        yield f"wrong type {type(v).__name__} {v!r}", v
    if kind == "integer":
        # As a model may write them: beyond 64 bits, and beyond a float.
        for v in (2**63 + 1, 2**64, -(2**63) - 1, 10**400):
            yield f"huge int {str(v)[:8]}", v
    if kind == "string":
        if prop in PATHS:
            yield "NUL in path", "n\x00ul.txt"
            yield "invalid UTF-8 path", b"f\xff\xfe.txt"
            yield "huge path", "p" * HUGE
        else:
            yield "NUL bytes", "al\x00pha\x00"
            yield "invalid UTF-8", b"alpha\xff\xfe\xc3"
            yield "huge", "a" * HUGE


def cases():
    for tool, schema in SCHEMAS.items():
        props = schema.get("properties", {})
        for prop, spec in props.items():
            for label, value in spoiled_values(prop, spec.get("type")):
                yield pytest.param(tool, prop, value, id=f"{tool}-{prop}-{label[:40]}")
        for label, value in [("list", []), ("string", "file_path"), ("number", 1), ("null", None), ("empty", {}),
                             ("unknown keys", {"zzz": 1, "": None})]:
            yield pytest.param(tool, None, value, id=f"{tool}-input-{label}")


class FakeResponse:
    headers = {"Content-Type": "text/html; charset=utf-8"}

    def read(self, *args):
        return b"<html><body><p>alpha</p><a href='http://x/'>x</a></body></html>"

    def close(self):
        pass


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The current directory is tmp_path/scratch; a sentinel lies beside it."""
    root = tmp_path / "scratch"
    root.mkdir()
    (root / "f.txt").write_bytes(b"alpha\nbeta\n")
    sentinel = tmp_path / "sentinel.txt"
    sentinel.write_bytes(b"unchanged\n")
    monkeypatch.chdir(root)
    monkeypatch.setattr(urllib.request, "urlopen", lambda *a, **k: FakeResponse())
    monkeypatch.setattr(urllib.request.OpenerDirector, "open", lambda *a, **k: FakeResponse())
    monkeypatch.delenv("BRAVE_API_KEY", raising=False)
    before = sentinel.stat()
    yield root
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scratch", "sentinel.txt"]
    after = sentinel.stat()
    assert (after.st_mtime_ns, after.st_size) == (before.st_mtime_ns, before.st_size)
    assert sentinel.read_bytes() == b"unchanged\n"


@pytest.mark.parametrize(("tool", "prop", "value"), list(cases()))
def test_spoiled_argument_gives_text_and_engine_stays_usable(scratch, tool, prop, value):
    if prop is None:
        arg = value
    else:
        arg = dict(VALID[tool])
        if value is MISSING:
            arg.pop(prop, None)
        else:
            arg[prop] = value
    engine = _quorvel.Engine()
    engine.add("user", "go")
    assert engine.step([{"type": "tool_use", "id": "t1", "name": tool, "input": arg}]) is False
    result = engine.messages[-1]["content"][0]
    assert result["tool_use_id"] == "t1"
    assert isinstance(result["content"], str)
    # A path is used as given or refused: never cut short at a NUL byte.
    assert not os.path.exists(scratch / "n")
    # The engine goes on.
    assert engine.step("finished") is True
    assert engine.last_answer == "finished"
    assert (scratch / "f.txt").exists()


def test_every_tool_has_a_valid_input_here():
    assert set(VALID) == set(SCHEMAS)
