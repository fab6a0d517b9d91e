"""ToolBase subclasses written in Python, and the catalogue that lists them."""

import gc
import weakref

import pytest

import _quorvel
from conftest import tool_use

BUILTINS = ["Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch", "WebSearch"]


class Minimal(_quorvel.ToolBase):
    def name(self):
        return "Minimal"

    def description(self):
        return "minimal tool"

    def call(self, input):
        return "ran"


def test_schema_of_a_minimal_subclass():
    assert Minimal().schema() == {"description": "minimal tool", "input_schema": {}, "name": "Minimal"}


def test_missing_call_gives_an_empty_result():
    class NoCall(_quorvel.ToolBase):
        def name(self):
            return "NoCall"

        def description(self):
            return ""

    e = _quorvel.Engine(tools=False)
    e.register_tool(NoCall())
    e.step([tool_use("NoCall")])
    assert e.messages[-1]["content"] == [{"content": "", "tool_use_id": "t1", "type": "tool_result"}]


def test_missing_name_fails_registration():
    class NoName(_quorvel.ToolBase):
        def description(self):
            return ""

    e = _quorvel.Engine(tools=False)
    with pytest.raises(RuntimeError, match='^Tried to call pure virtual function "quorvel::ToolBase::name"$'):
        e.register_tool(NoName())
    assert e.tool_names == []


def test_name_of_the_wrong_type_fails_registration():
    class IntName(_quorvel.ToolBase):
        def name(self):
            return 5

    with pytest.raises(RuntimeError, match="Unable to cast"):
        _quorvel.Engine(tools=False).register_tool(IntName())


def test_init_override_must_call_base():
    class Bad(_quorvel.ToolBase):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        Bad()


def test_description_override():
    t = Minimal()
    t.set_description("new")
    assert t.effective_description() == "new" and t.schema()["description"] == "new"
    t.set_description("")
    assert t.effective_description() == "minimal tool"


def test_same_name_replaces_and_moves_to_the_end():
    class Other(Minimal):
        def name(self):
            return "Other"

    first, other, second = Minimal(), Other(), Minimal()
    e = _quorvel.Engine(tools=False)
    for t in (first, other, second):
        e.register_tool(t)
    assert e.tool_names == ["Other", "Minimal"]
    second.set_description("second")
    assert e.tool_schemas()[1]["description"] == "second"


def test_a_temporary_tool_stays_alive_while_registered():
    class Temp(Minimal):
        def call(self, input):
            return "alive " + self.tag

    e = _quorvel.Engine(tools=False)
    t = Temp()
    t.tag = "yes"
    ref = weakref.ref(t)
    e.register_tool(t)
    del t
    gc.collect()
    assert ref() is not None
    e.step([tool_use("Minimal")])
    assert e.messages[-1]["content"][0]["content"] == "alive yes"
    del e
    gc.collect()
    assert ref() is None


def test_call_from_python_converts_input():
    class Show(Minimal):
        def call(self, input):
            return repr(input)

    # Through the native entry point, the input is converted as the engine would.
    assert _quorvel.ToolBase.call(Show(), (1, {"b": 2, "a": 1})) == "[1, {'a': 1, 'b': 2}]"


# The catalogue


def test_tool_names_and_schemas_follow_the_catalogue_order():
    e = _quorvel.Engine()
    e.register_tool(Minimal())
    assert e.tool_names == BUILTINS + ["Minimal"]
    schemas = e.tool_schemas()
    assert [s["name"] for s in schemas] == e.tool_names
    assert all(list(s) == ["description", "input_schema", "name"] for s in schemas)
    assert e.tool_schemas(include_builtins=False) == [Minimal().schema()]
    assert _quorvel.Engine().tool_schemas(False) == []


class Reentrant(Minimal):
    """A tool whose name(), once given an action, runs it first (once)."""

    def __init__(self, name):
        super().__init__()
        self._name, self.action = name, None

    def name(self):
        action, self.action = self.action, None
        if action:
            action()
        return self._name


GROWN = [f"G{i}" for i in range(50)]
# What a name() does to the catalogue meanwhile, and the catalogue it leaves.
CHANGES = {
    "adds many": (lambda e: [e.register_tool(Reentrant(n)) for n in GROWN], ["First", "A", "B", "C", *GROWN]),
    "removes one": (lambda e: e.remove_tool("B"), ["First", "A", "C"]),
    "removes all": (lambda e: [e.remove_tool(n) for n in e.tool_names], []),
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("op", ["register", "remove", "step", "tool_names"])
def test_name_that_changes_the_catalogue_meanwhile(op, change):
    # The lookup works on the tools as they were when it began; what the name() did stays.
    action, left = CHANGES[change]
    e = _quorvel.Engine(tools=False)
    first = Reentrant("First")
    for tool in (first, Reentrant("A"), Reentrant("B"), Reentrant("C")):
        e.register_tool(tool)
    first.action = lambda: action(e)
    if op == "register":
        e.register_tool(Reentrant("C"))
        assert e.tool_names == [n for n in left if n != "C"] + ["C"]
    elif op == "remove":
        assert e.remove_tool("C") is True
        assert e.tool_names == [n for n in left if n != "C"]
    elif op == "step":
        e.step([tool_use("C")])
        assert e.messages[-1]["content"][0]["content"] == "ran"
        assert e.tool_names == left
    else:
        assert e.tool_names == ["First", "A", "B", "C"]
        assert e.tool_names == left


@pytest.mark.parametrize("flag, count", [(None, 0), (0, 0), (1, 8), (False, 0), (True, 8)])
def test_include_builtins_takes_pythons_truth_values(flag, count):
    assert len(_quorvel.Engine().tool_schemas(flag)) == count


@pytest.mark.parametrize("flag", ["yes", [1]])
def test_include_builtins_rejects_strings_and_lists(flag):
    with pytest.raises(TypeError):
        _quorvel.Engine().tool_schemas(flag)


def test_set_and_get_builtin_description():
    e = _quorvel.Engine()
    default = e.get_tool_description("Read")
    e.set_tool_description("Read", "custom read")
    assert e.get_tool_description("Read") == "custom read"
    assert e.tool_schemas()[0]["description"] == "custom read"
    assert _quorvel.Engine().get_tool_description("Read") == default
    assert _quorvel.default_tools()[0]["description"] == default
    e.set_tool_description("Read", "")
    assert e.get_tool_description("Read") == default


@pytest.mark.parametrize("tools, name", [(True, "Minimal"), (True, "read"), (False, "Read")])
def test_unknown_builtin_name(tools, name):
    e = _quorvel.Engine(tools=tools)
    e.register_tool(Minimal())
    with pytest.raises(ValueError, match=f"^Unknown builtin tool: {name}$"):
        e.set_tool_description(name, "x")
    with pytest.raises(ValueError, match=f"^Unknown builtin tool: {name}$"):
        e.get_tool_description(name)


def test_default_tools():
    tools = _quorvel.default_tools()
    assert [t["name"] for t in tools] == BUILTINS
    assert all(list(t) == ["description", "input_schema", "name"] for t in tools)
    assert all(t["input_schema"]["type"] == "object" for t in tools)


def test_concise_style_changes_only_the_descriptions():
    full, concise = _quorvel.default_tools(), _quorvel.default_tools(style="concise")
    assert _quorvel.default_tools(style="full") == full
    assert [{**t, "description": None} for t in concise] == [{**t, "description": None} for t in full]
    assert all(c["description"] != f["description"] for c, f in zip(concise, full))
    assert max(len(t["description"]) for t in concise) <= 300
    assert sum(len(t["description"].encode()) for t in concise) <= 2500
    e = _quorvel.Engine(tool_style="concise")
    assert e.tool_schemas() == concise
    assert _quorvel.Engine().tool_schemas() == full
    # The concise text is that engine's default: an override and its removal come back to it.
    e.set_tool_description("Grep", "custom")
    e.set_tool_description("Grep", "")
    assert e.get_tool_description("Grep") == concise[4]["description"]


@pytest.mark.parametrize("style", ["", "Full", "short", "concise "])
def test_unknown_tool_style(style):
    message = f"^Unknown tool style: {style!r} \\(accepted: 'full', 'concise'\\)$"
    with pytest.raises(ValueError, match=message):
        _quorvel.default_tools(style=style)
    with pytest.raises(ValueError, match=message):
        _quorvel.Engine(tool_style=style)
