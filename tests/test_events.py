"""The events of a run: replaying a trajectory's `Appended` gives the conversation, whatever ended
the run; sub-agents' runs nest in their parent's; sinks that fail never end a run."""

import json

import pytest

import quorvel
from fake_api import Turn, make_model
from quorvel import events


def use(id, name, input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def scripted(*replies):
    """A model that gives `replies` in turn; an exception among them is raised instead."""
    todo = list(replies)

    def model(system_prompt, messages, tools):
        reply = todo.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply
    return model


class Tape:
    """A sink that keeps each event as a trajectory file would hold it: a line of JSON."""

    def __init__(self):
        self.lines = []
        self.closed = 0

    def __call__(self, event):
        self.lines.append(events.dumps(event))

    def events(self):
        return [events.from_json(json.loads(line)) for line in self.lines]

    def close(self):
        self.closed += 1


def make_engine():
    engine = quorvel.Engine("Be brief.", tools=False)

    @engine.tool("echo", "Echo the text")
    def echo(text: str) -> str:
        return text

    @engine.tool("stop", "Interrupts")
    def stop() -> str:
        raise KeyboardInterrupt

    engine.add_subagent("helper", quorvel.SubAgent("Helps.", scripted([use("s1", "nothing", {})], "sub answer")))
    return engine


SCENARIOS = {  # what the model says, in turn; the agent's turn limit; what the run raises
    "plain": ([[use("c1", "echo", {"text": "a"})], "Done."], 50, None),
    "mended": ([[use("c1", "echo", "{not json"), use("c2", "echo", {"text": "b"})], "Done."], 50, None),
    "ctrl-c-in-the-model": ([[use("c1", "echo", {"text": "a"})], KeyboardInterrupt()], 50, KeyboardInterrupt),
    "ctrl-c-in-a-tool": ([[use("c1", "echo", {"text": "a"}), use("c2", "stop", {})]], 50, KeyboardInterrupt),
    "error": ([RuntimeError("model down")], 50, RuntimeError),
    "a-reply-the-engine-refuses": ([[{"type": "tool_use", "id": "c1", "name": ["echo"]}]], 50, RuntimeError),
    "turn-limit": ([[use("c1", "echo", {"text": "a"})], [use("c2", "echo", {"text": "b"})], "Final."], 1, None),
    "sub-agent": ([[use("c1", "helper", {"task": "help"}), use("c2", "echo", {"text": "b"})], "Done."], 50, None),
}


@pytest.mark.parametrize("script, max_turns, raises", SCENARIOS.values(), ids=SCENARIOS)
def test_replaying_a_trajectory_gives_the_conversation(script, max_turns, raises):
    engine, tape = make_engine(), Tape()
    agent = quorvel.Agent(scripted(*script, "Again."), engine=engine, max_turns=max_turns, sinks=[tape])
    if raises:
        with pytest.raises(raises):
            agent.run("go")
    else:
        agent.run("go")
    trail = tape.events()
    assert events.replay(trail) == engine.messages
    first, end = trail[0], trail[-1]
    assert isinstance(first, events.RunStart) and first.messages == [] and first.task == "go"
    assert [t["name"] for t in first.tools] == ["echo", "stop", "helper"]
    assert isinstance(end, events.RunEnd) and end.run_id == first.run_id
    if raises:
        assert (end.stop_reason, end.error.split(":")[0]) == (None, raises.__name__)
    else:
        assert end.error is None and end.answer == engine.last_answer
    # the next run goes on from there: a task folded into a trailing user turn is a rewrite
    start = len(tape.lines)
    assert agent.run("and now?").answer == "Again."
    again = tape.events()[start:]
    assert again[0].messages == events.replay(trail)
    assert events.replay(again) == engine.messages
    assert [m["role"] for m in engine.messages][-2:] == ["user", "assistant"]


def test_the_events_of_a_run_in_order():
    engine, tape = make_engine(), Tape()
    agent = quorvel.Agent(scripted(quorvel.Reply([use("c1", "helper", {"task": "help"})], None, quorvel.Usage(7, 3)),
                                   "Done."), engine=engine, sinks=[tape])
    result = agent.run("go")
    trail = tape.events()
    kinds = [(type(e).__name__, e.agent) for e in trail]
    # each reply is appended before its tools run (a session keeps it should they never end)
    assert kinds == [
        ("RunStart", ""), ("Appended", ""), ("ModelRequest", ""), ("ModelReply", ""), ("Appended", ""),
        ("ToolCall", ""),
        ("RunStart", "helper"), ("Appended", "helper"),
        ("ModelRequest", "helper"), ("ModelReply", "helper"), ("Appended", "helper"), ("ToolCall", "helper"),
        ("Appended", "helper"), ("ToolResult", "helper"),
        ("ModelRequest", "helper"), ("ModelReply", "helper"), ("Appended", "helper"), ("RunEnd", "helper"),
        ("Appended", ""), ("ToolResult", ""), ("ModelRequest", ""), ("ModelReply", ""), ("Appended", ""),
        ("RunEnd", "")]
    appended = [(e.index, [m["role"] for m in e.messages]) for e in trail if isinstance(e, events.Appended)]
    assert appended == [(0, ["user"]), (1, ["assistant"]), (0, ["user"]), (1, ["assistant"]), (2, ["user"]),
                        (3, ["assistant"]), (2, ["user"]), (3, ["assistant"])]
    top, sub = trail[0], trail[6]
    assert (sub.parent_run_id, sub.parent_call_id, sub.task, sub.system_prompt) == (top.run_id, "c1", "help", "Helps.")
    assert all(e.run_id == sub.run_id for e in trail if e.agent == "helper")
    assert events.replay(trail, sub.run_id) == [
        {"role": "user", "content": "help"},
        {"role": "assistant", "content": [use("s1", "nothing", {})]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "s1", "content": "Error: Unknown tool: "
                                      "nothing", "is_error": True}]},
        {"role": "assistant", "content": [{"type": "text", "text": "sub answer"}]}]
    reply = trail[3]
    assert reply.content == [use("c1", "helper", {"task": "help"})] and reply.usage == quorvel.Usage(7, 3, requests=1)
    assert trail[-1].usage == result.usage == quorvel.Usage(7, 3, requests=4) and trail[-1].turns == 1
    assert trail[-1].answer == "Done." and trail[-1].stop_reason == "end"


def test_events_round_trip_through_json():
    engine, tape = make_engine(), Tape()
    quorvel.Agent(scripted([use("c1", "echo", {"text": "é\n"})], "Done."), engine=engine, sinks=[tape]).run("go")
    seen = []
    quorvel.Agent(scripted([use("c1", "echo", {"text": "é\n"})], "Done."), engine=make_engine(),
                  on_event=seen.append).run("go")
    assert len(tape.lines) == len(seen) and all("\n" not in line for line in tape.lines)
    for line in tape.lines:
        value = json.loads(line)
        assert value["v"] == 1 and events.to_json(events.from_json(value)) == value
    assert [type(e) for e in tape.events()] == [type(e) for e in seen]
    assert all(events.from_json(events.to_json(e)) == e for e in seen)


def test_a_failing_sink_is_reported_once_and_the_run_goes_on(capsys):
    def broken(event):
        raise OSError("disk full")

    tape = Tape()
    with quorvel.Agent(scripted([use("c1", "echo", {"text": "a"})], "Done."), engine=make_engine(),
                       sinks=[broken, tape]) as agent:
        assert agent.run("go").answer == "Done."
    assert events.replay(tape.events()) == agent.engine.messages  # the sink after it got everything
    assert capsys.readouterr().err.count("raised OSError: disk full") == 1
    assert tape.closed == 1


def test_an_on_event_that_raises_ends_the_run_with_every_call_answered():
    def strict(event):
        if isinstance(event, events.ToolResult):
            raise ValueError("seen enough")

    tape = Tape()
    engine = make_engine()
    agent = quorvel.Agent(scripted([use("c1", "echo", {"text": "a"})], "Done.", "Again."), engine=engine,
                          on_event=strict, sinks=[tape])
    with pytest.raises(ValueError, match="seen enough"):
        agent.run("go")
    assert tape.events()[-1].error == "ValueError: seen enough"
    assert events.replay(tape.events()) == engine.messages
    assert [m["role"] for m in engine.messages] == ["user", "assistant", "user"]


def test_a_streamed_reply_gives_its_text_as_deltas(api):
    api.script(Turn("Hello there."))
    seen = []
    quorvel.Agent(make_model("chat", api, stream=True), on_event=seen.append).run("hi")
    deltas = [e for e in seen if isinstance(e, events.TextDelta)]
    assert "".join(e.text for e in deltas) == "Hello there." and len({e.run_id for e in deltas}) == 1
    request, reply = [e for e in seen if isinstance(e, (events.ModelRequest, events.ModelReply))]
    assert request.model == reply.model == "fake-model"
    assert seen.index(request) < seen.index(deltas[0]) and seen.index(deltas[-1]) < seen.index(reply)
