"""Python functions as tools: registration, the derived input schema and the call."""

import gc
import sys
import typing

import pytest

import _quorvel
from conftest import run_tool, tool_use


class Point:
    pass


def _schema_of(func):
    e = _quorvel.Engine(tools=False)
    e.register_tool(func, name="f", description="d")
    return e.tool_schemas()[0]["input_schema"]


def five(a: int, b: float = 1.5, c=None, d: bool = False, e: str = "x"):
    pass


def test_derived_schema_types_and_required():
    assert _schema_of(five) == {
        "type": "object",
        "properties": {
            "a": {"type": "integer"},
            "b": {"type": "number"},
            "c": {"type": "string"},
            "d": {"type": "boolean"},
            "e": {"type": "string"},
        },
        "required": ["a"],
    }


def _one(annotation):
    def f(x): ...

    f.__annotations__ = {"x": annotation}
    return f


@pytest.mark.parametrize(
    "annotation, expected",
    [
        (int, "integer"),
        (float, "number"),
        (bool, "boolean"),
        (str, "string"),
        (bytes, "string"),
        (Point, "integer"),  # "<class '...Point'>" holds "int"
        (dict[str, int], "integer"),
        (list[int], "integer"),
        (int | float, "integer"),  # "int" is looked for before "float"
        (list[float], "number"),
        (float | bool, "number"),
        (typing.Optional[bool], "boolean"),
        ("float", "number"),  # a string annotation is its own text
        ("Boolean", "string"),  # the test is case-sensitive
        (None, "string"),
    ],
)
def test_annotation_text_picks_the_type(annotation, expected):
    assert _schema_of(_one(annotation))["properties"]["x"] == {"type": expected}


@pytest.mark.parametrize(
    "func, properties, required",
    [
        (lambda: None, {}, []),
        (lambda *args, **kwargs: None, {"args": {"type": "string"}, "kwargs": {"type": "string"}}, ["args", "kwargs"]),
        # required keeps the signature's order, not the sorted order of properties
        (lambda zeta, alpha, mid=1, beta=None, *, omega: None, None, ["zeta", "alpha", "omega"]),
    ],
)
def test_derived_schema_shapes(func, properties, required):
    schema = _schema_of(func)
    assert schema["type"] == "object"
    assert schema["required"] == required
    if properties is not None:
        assert schema["properties"] == properties


@pytest.mark.parametrize("schema", [{}, {"type": "object", "x-custom": [1, 2]}, [1, "two"], "free text"])
def test_explicit_schema_is_stored_unchanged(schema):
    e = _quorvel.Engine(tools=False)
    e.register_tool(lambda: "ok", name="f", description="d", schema=schema)
    assert e.tool_schemas() == [{"description": "d", "input_schema": schema, "name": "f"}]


@pytest.mark.parametrize(
    "func, kwargs, error",
    [
        (42, {}, TypeError),  # inspect.signature rejects a non-callable
        (lambda: None, {"schema": {1: "int key"}}, RuntimeError),  # schema not convertible
    ],
)
def test_failed_registration_registers_nothing(bare_engine, func, kwargs, error):
    bare_engine.register_tool(lambda: "first", name="keep", description="d")
    with pytest.raises(error):
        bare_engine.register_tool(func, name="f", description="d", **kwargs)
    assert bare_engine.tool_names == ["keep"]


def test_non_callable_with_schema_fails_only_when_called(bare_engine):
    bare_engine.register_tool(42, name="f", description="d", schema={})
    result = run_tool(bare_engine, "f", {})
    assert result["is_error"] is True
    assert result["content"].startswith("Error (Python): TypeError: 'int' object is not callable")


def test_same_name_replaces_and_moves_to_the_end(bare_engine):
    bare_engine.register_tool(lambda: "one", name="a", description="first")
    bare_engine.register_tool(lambda: "b", name="b", description="d")
    bare_engine.register_tool(lambda: "two", name="a", description="second")
    assert bare_engine.tool_names == ["b", "a"]
    assert bare_engine.tool_schemas()[1]["description"] == "second"
    assert run_tool(bare_engine, "a", {})["content"] == "two"


def record(**kwargs):
    return repr(sorted(kwargs.items()))


@pytest.mark.parametrize(
    "input, content",
    [
        ({"x": 1, "y": [True, None], "z": {"k": "v"}}, "[('x', 1), ('y', [True, None]), ('z', {'k': 'v'})]"),
        ([5, "six"], "[('0', 5), ('1', 'six')]"),  # array: decimal indexes as keywords
        (7, "[('', 7)]"),  # any other value: the empty keyword
        ("s", "[('', 's')]"),
        (None, "[]"),  # null: no arguments (run_tool leaves "input" out)
    ],
)
def test_input_becomes_keyword_arguments(bare_engine, input, content):
    bare_engine.register_tool(record, name="rec", description="d")
    if input is None:
        block = tool_use("rec", None)
        assert "input" not in block
        bare_engine.step([block])
        result = bare_engine.messages[-1]["content"][0]
    else:
        result = run_tool(bare_engine, "rec", input)
    assert result == {"content": content, "tool_use_id": "t1", "type": "tool_result"}


def test_explicit_null_input_calls_without_arguments(bare_engine):
    bare_engine.register_tool(record, name="rec", description="d")
    bare_engine.step([{"type": "tool_use", "id": "t", "name": "rec", "input": None}])
    assert bare_engine.messages[-1]["content"][0]["content"] == "[]"


def test_array_input_without_kwargs_is_a_python_error(bare_engine):
    bare_engine.register_tool(lambda x=0: x, name="f", description="d")
    result = run_tool(bare_engine, "f", [5])
    assert result["is_error"] is True
    assert result["content"].startswith("Error (Python): TypeError: ")
    assert "'0'" in result["content"]


class Loud(str):
    pass


class BadStr:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "value, content",
    [
        (None, "None"),
        (42, "42"),
        ({"a": 1}, "{'a': 1}"),
        (["x"], "['x']"),
        (Loud("sub"), "sub"),
        ("h\u00e9 \u20ac \U0001f600", "h\u00e9 \u20ac \U0001f600"),
        (b"raw", "b'raw'"),
    ],
)
def test_result_text(bare_engine, value, content):
    bare_engine.register_tool(lambda: value, name="f", description="d")
    assert run_tool(bare_engine, "f", {}) == {"content": content, "tool_use_id": "t1", "type": "tool_result"}


def _raise(exc):
    def f():
        raise exc

    return f


@pytest.mark.parametrize(
    "func, prefix",
    [
        (_raise(ValueError("bad")), "Error (Python): ValueError: bad"),
        (lambda: BadStr(), "Error (Python): ValueError: no text"),
        (lambda: "\ud800", "Error (Python): UnicodeEncodeError: "),
        (_raise(RecursionError("deep")), "Error (Python): RecursionError: deep"),
    ],
)
def test_python_errors_become_error_results(bare_engine, func, prefix):
    bare_engine.register_tool(func, name="f", description="d")
    bare_engine.register_tool(lambda: "fine", name="g", description="d")
    assert bare_engine.step([tool_use("f", {}, "1"), tool_use("g", {}, "2")]) is False
    first, second = bare_engine.messages[-1]["content"]
    assert first["is_error"] is True
    assert first["content"].startswith(prefix)
    assert second == {"content": "fine", "tool_use_id": "2", "type": "tool_result"}


def test_keyboard_interrupt_reaches_the_program(bare_engine):
    calls = []

    def after():
        calls.append(1)
        return "ran"

    bare_engine.register_tool(_raise(KeyboardInterrupt()), name="f", description="d")
    bare_engine.register_tool(after, name="g", description="d")
    with pytest.raises(KeyboardInterrupt):
        bare_engine.step([tool_use("f", {}, "1"), tool_use("g", {}, "2")])
    assert calls == []
    assert bare_engine.messages[-1]["role"] == "assistant"


@pytest.mark.parametrize("owner_kind", ["engine", "subagent"])
def test_decorator_returns_the_function_and_registers_it(owner_kind):
    owner = _quorvel.Engine(tools=False) if owner_kind == "engine" else _quorvel.SubAgent("helper", None)
    decorator = owner.tool("greet", description="Say hello", schema={"type": "object"})
    assert decorator.__name__ == "tool_decorator"
    assert decorator.__doc__ == (
        "quorvel tool decorator" if owner_kind == "engine" else "quorvel subagent tool decorator"
    )

    def greet(name="you"):
        return f"hello {name}"

    assert decorator(greet) is greet
    assert greet(name="me") == "hello me"
    assert owner.tool_schemas()[-1] == {"description": "Say hello", "input_schema": {"type": "object"}, "name": "greet"}

    # Applying it again registers again; the record stays one.
    decorator(lambda: "again")
    schemas = owner.tool_schemas() if owner_kind == "subagent" else owner.tool_schemas(False)
    assert [s["name"] for s in schemas] == ["greet"]


def test_decorator_derives_the_schema_and_the_engine_calls_it(bare_engine):
    @bare_engine.tool("add", "Add two numbers")
    def add(a: int, b: int = 2) -> int:
        return a + b

    assert add(1) == 3
    assert bare_engine.tool_schemas()[0]["input_schema"]["required"] == ["a"]
    assert run_tool(bare_engine, "add", {"a": 40})["content"] == "42"


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.tool("n", "d", {"type": "object"}),  # schema is keyword-only
        lambda e: e.tool("n"),  # description is required
        lambda e: e.register_tool(lambda: 1, "n", "d"),  # name and description are keyword-only
        lambda e: e.register_tool(lambda: 1),  # a lone function is no ToolBase
        lambda e: e.register_tool(lambda: 1, name="n"),
    ],
)
def test_signature_misuse_is_a_type_error(bare_engine, call):
    with pytest.raises(TypeError):
        call(bare_engine)
    assert bare_engine.tool_names == []


def test_toolbase_overload_still_reached(bare_engine):
    class Named(_quorvel.ToolBase):
        def name(self):
            return "Named"

        def description(self):
            return "d"

        def call(self, input):
            return "contrib"

    tool = Named()
    bare_engine.register_tool(tool)
    bare_engine.register_tool(lambda: "function", name="fn", description="d")
    assert bare_engine.tool_names == ["Named", "fn"]


@pytest.mark.parametrize("owner_kind", ["engine", "subagent"])
def test_decorator_keeps_its_owner_alive(owner_kind):
    owner = _quorvel.Engine(tools=False) if owner_kind == "engine" else _quorvel.SubAgent("helper", None)
    before = sys.getrefcount(owner)
    decorator = owner.tool("late", "registered after the owner was dropped")
    assert sys.getrefcount(owner) == before + 1
    del owner
    gc.collect()

    def late():
        return "late"

    assert decorator(late) is late


def test_decorator_of_a_dropped_subagent_registers_into_the_live_one(bare_engine):
    sub = _quorvel.SubAgent("helper", None)
    bare_engine.add_subagent("helper", sub)
    decorator = sub.tool("late", "d")
    del sub
    gc.collect()
    decorator(lambda: "late")
    bare_engine.step([tool_use("helper", {"task": "go"})])
    (running,) = bare_engine.active_subagents()
    assert [s["name"] for s in running.tool_schemas()] == ["late"]


def test_tool_that_resets_its_engine_mid_step(bare_engine):
    bare_engine.register_tool(lambda: bare_engine.reset() or "gone", name="wipe", description="d")
    bare_engine.register_tool(lambda: "after", name="next", description="d")
    assert bare_engine.step([tool_use("wipe", {}, "1"), tool_use("next", {}, "2")]) is False
    # The conversation the results belonged to is gone; nothing is appended to the new one.
    assert bare_engine.messages == []
    assert bare_engine.step("done") is True


def test_tool_that_replaces_itself_mid_call(bare_engine):
    def first():
        for i in range(50):  # grow the registry until it moves, then replace this record
            bare_engine.register_tool(lambda: "x", name=f"filler{i}", description="d")
        bare_engine.register_tool(lambda: "second", name="self", description="d")
        return "first"

    bare_engine.register_tool(first, name="self", description="d")
    assert run_tool(bare_engine, "self", {})["content"] == "first"
    bare_engine.step([tool_use("self", {}, "t2")])
    assert bare_engine.messages[-1]["content"][0]["content"] == "second"
