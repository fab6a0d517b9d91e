"""Inputs the fuzzers found, kept so the faults stay fixed."""

import pytest

import _quorvel


def nested(depth, leaf="leaf"):
    v = leaf
    for _ in range(depth):
        v = [v]
    return v


@pytest.mark.parametrize("how", ["add", "step", "step-dict"])
def test_value_accepted_near_the_nesting_limit_stays_readable(how):
    # The engine wraps what it accepted in its own message and content containers;
    # the conversation must still read back.
    e = _quorvel.Engine(tools=False)
    value = nested(999)
    if how == "add":
        e.add("user", value)
    elif how == "step":
        with pytest.raises(RuntimeError):  # the backward scan meets a list, as for any list
            e.step([value])
    else:
        assert e.step({"type": "text", "text": "t", "extra": value}) is True
    assert len(e.messages) == 1


def test_done_engine_refuses_before_converting():
    e = _quorvel.Engine(tools=False)
    assert e.step("over") is True

    class BadStr:
        def __str__(self):
            raise KeyError("never asked")

    with pytest.raises(ValueError, match="Cannot call step\\(\\) after engine is done"):
        e.step([BadStr()])
    with pytest.raises(ValueError, match="after engine is done"):
        e.step(2**70)


@pytest.mark.parametrize("pattern", ["d/e.rs", "D/E.RS", "d/f/g.md", "d/{e,x}.rs", "d/e.r?"])
def test_glob_with_a_directory_part_and_a_literal_tail_finds_the_file(tmp_path, monkeypatch, pattern):
    (tmp_path / "d" / "f").mkdir(parents=True)
    (tmp_path / "d" / "e.rs").write_text("x")
    (tmp_path / "d" / "f" / "g.md").write_text("x")
    monkeypatch.chdir(tmp_path)
    e = _quorvel.Engine()
    want = "./d/f/g.md\n" if "g.md" in pattern else "./d/e.rs\n"
    assert e.step([{"type": "tool_use", "id": "g", "name": "Glob", "input": {"pattern": pattern}}]) is False
    assert e.messages[-1]["content"][0]["content"] == want
    # Grep filters files with the same globs.
    e.reset()
    e.step([{"type": "tool_use", "id": "g", "name": "Grep", "input": {"pattern": "x", "glob": pattern}}])
    assert e.messages[-1]["content"][0]["content"].splitlines()[-1].endswith(want.strip()[2:])


def test_task_is_delivered_beside_members_that_cannot_be_serialised():
    parent = _quorvel.Engine(tools=False)
    sub = _quorvel.SubAgent("helps", lambda messages, tools: "unused")
    parent.add_subagent("helper", sub)
    block = {"type": "tool_use", "id": "s1", "name": "helper", "input": {"task": "do it", "blob": b"\xff\xfe"}}
    assert parent.step([block]) is False
    assert sub.messages == [{"content": "do it", "role": "user"}]
    assert sub.step("done") is True
    assert parent.messages[-1]["content"] == [{"content": "done", "tool_use_id": "s1", "type": "tool_result"}]
