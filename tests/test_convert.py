"""Values crossing between Python and the engine: what comes back out of messages."""

import enum
import subprocess
import sys

import pytest

import _quorvel


def roundtrip(value):
    e = _quorvel.Engine(tools=False)
    e.add("user", value)
    return e.messages[0]["content"]


class Color(enum.IntEnum):
    RED = 3


class Name(str, enum.Enum):
    A = "alpha"


class Weird:
    def __str__(self):
        return "weird!"


class Broken:
    def __str__(self):
        raise KeyError("no text")


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (False, False),
        (1, 1),
        (None, None),
        (Color.RED, 3),
        (Name.A, "alpha"),
        (-(2**63), -(2**63)),
        (2**63 - 1, 2**63 - 1),
        # Beyond the signed 64-bit range, as a JSON parser holds such numbers.
        (2**63, 2**63),
        (2**64 - 1, 2**64 - 1),
        (2**64, float(2**64)),
        (-(2**63) - 1, float(-(2**63) - 1)),
        (10**400, sys.float_info.max),
        (-(10**400), -sys.float_info.max),
        (1.5, 1.5),
        (float("inf"), float("inf")),
        ("héllo ✓", "héllo ✓"),
        ((1, 2), [1, 2]),
        ([1, (2, [3])], [1, [2, [3]]]),
        ({b"k": 1}, {"k": 1}),
        (b"raw", "raw"),
        (b"f\xffo", "f\ufffdo"),
        (frozenset(), "frozenset()"),
        (Weird(), "weird!"),
        ({"x": {"y": [Weird()]}}, {"x": {"y": ["weird!"]}}),
    ],
)
def test_conversion_table(value, expected):
    out = roundtrip(value)
    assert out == expected
    assert type(out) is type(expected)


def test_set_converts_to_its_text():
    assert roundtrip({7}) == "{7}"


def test_bool_never_becomes_a_number():
    assert roundtrip([True, 1]) == [True, 1]
    assert type(roundtrip([True, 1])[0]) is bool


def test_keys_come_back_sorted():
    out = roundtrip({"b": 1, "a": 2, "é": 3, "Z": 4})
    assert list(out) == ["Z", "a", "b", "é"]


def test_str_and_bytes_key_collide_later_wins():
    assert roundtrip({"k": 1, b"k": 2}) == {"k": 2}


def test_nan_stays_a_float():
    out = roundtrip(float("nan"))
    assert out != out


@pytest.mark.parametrize(
    "value, type_name",
    [({1: "x"}, "int"), ({(1,): "x"}, "tuple"), ("\ud800", "str")],
)
def test_cast_errors(value, type_name):
    e = _quorvel.Engine(tools=False)
    with pytest.raises(RuntimeError, match=rf"^Unable to cast Python instance of type <class '{type_name}'>"):
        e.add("user", value)
    assert e.messages == []


@pytest.mark.parametrize("offset", [2**63 + 1, 2**64, 10**400])
def test_huge_int_argument_saturates(tmp_path, offset):
    path = tmp_path / "f.txt"
    path.write_text("a\nb\n")

    def read(value):
        e = _quorvel.Engine()
        e.step([{"type": "tool_use", "id": "t", "name": "Read", "input": {"file_path": str(path), "offset": value}}])
        return e.messages[-1]["content"][0]

    assert read(offset) == read(2**31 - 1)


def test_str_failure_propagates_unchanged():
    e = _quorvel.Engine(tools=False)
    with pytest.raises(KeyError, match="no text"):
        e.add("user", [Broken()])
    assert e.messages == []


def test_subclasses_of_containers_use_their_iterator():
    class Rev(list):
        def __iter__(self):
            return reversed(self[:])

    class D(dict):
        pass

    assert roundtrip(D(a=1)) == {"a": 1}
    assert roundtrip(Rev([1, 2, 3])) == [3, 2, 1]


def test_tool_results_with_invalid_utf8_are_replaced():
    e = _quorvel.Engine()

    class Echo(_quorvel.ToolBase):
        def name(self):
            return "Echo"

        def description(self):
            return ""

        def call(self, input):
            return b"f\xffo"

    e.register_tool(Echo())
    e.step([{"type": "tool_use", "id": "1", "name": "Echo"}])
    assert e.messages[-1]["content"][0]["content"] == "f\ufffdo"


def test_invalid_utf8_key_raises_decode_error():
    e = _quorvel.Engine(tools=False)
    e.add("user", {b"\xff": 1})
    with pytest.raises(UnicodeDecodeError):
        e.messages


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_deep_nesting_raises_instead_of_crashing(kind):
    value = None
    for _ in range(100_000):
        value = [value] if kind == "list" else {"k": value}
    e = _quorvel.Engine(tools=False)
    e.add("user", "kept")
    with pytest.raises(RecursionError):
        e.add("user", value)
    with pytest.raises(RecursionError):
        e.step(value)
    with pytest.raises(RecursionError):
        e.messages = [value]
    assert e.messages == []  # the setter empties before converting
    e.add("user", "still usable")
    assert e.messages == [{"content": "still usable", "role": "user"}]


def test_moderate_nesting_round_trips():
    value = "leaf"
    for _ in range(900):
        value = [value]
    out = roundtrip(value)
    for _ in range(900):
        out = out[0]
    assert out == "leaf"


def test_import_has_version_and_doc():
    assert _quorvel.__version__ == "0.1.0"
    assert _quorvel.__doc__.startswith("quorvel \u2014 LLM agent app harness engine")
    assert _quorvel.__doc__.endswith(")")


def test_module_imports_in_a_fresh_interpreter():
    out = subprocess.run([sys.executable, "-c", "import _quorvel; print(_quorvel.Engine())"], capture_output=True, text=True)
    assert out.stdout.strip() == 'Engine(system_prompt="", messages=0, done=False)'


def test_unsigned_values_at_or_above_2_63_come_back_exact(tmp_path):
    # Only parsed JSON holds such values: an MCP server's tool listing is where they arrive.
    server = tmp_path / "server.py"
    server.write_text(
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    m = json.loads(line)\n"
        "    if 'id' not in m: continue\n"
        "    r = {'tools': [{'name': 'big', 'inputSchema': {'max': 2**64 - 1, 'mid': 2**63}}]} "
        "if m['method'] == 'tools/list' else {}\n"
        "    print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': r}), flush=True)\n"
    )
    e = _quorvel.Engine(tools=False)
    e.add_mcp_server("big", [sys.executable, str(server)])
    assert e.tool_schemas()[0]["input_schema"] == {"max": 2**64 - 1, "mid": 2**63}
