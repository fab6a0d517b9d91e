"""quorvel.Agent with the real client libraries against fake APIs on 127.0.0.1."""

import asyncio
import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import quorvel
from fake_api import KEY, KINDS, Turn, make_model

pytestmark = pytest.mark.usefixtures("direct_connections")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"




class Echo(quorvel.ToolBase):
    def name(self):
        return "Echo"

    def description(self):
        return "Echo the text back."

    def input_schema(self):
        return {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}

    def call(self, input):
        return "echo: " + input["text"]


def echo_engine():
    engine = quorvel.Engine("Be brief.", tools=False)
    echo = Echo()
    engine.register_tool(echo)
    return engine, echo  # the engine does not keep a Python tool alive


def results_sent(body):
    """tool results of a request body, in any of the three formats, by call id."""
    out = {}
    for m in body.get("messages") or body.get("input"):
        if m.get("role") == "tool":
            out[m["tool_call_id"]] = m["content"]
        elif m.get("type") == "function_call_output":
            out[m["call_id"]] = m["output"]
        elif isinstance(m.get("content"), list):
            for b in m["content"]:
                if b.get("type") == "tool_result":
                    out[b["tool_use_id"]] = b["content"]
    return out


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
@pytest.mark.parametrize("kind", KINDS)
def test_run_through_every_kind_of_tool(api, kind, stream, tmp_path):
    note = tmp_path / "note.txt"
    note.write_text("the note\n")
    engine = quorvel.Engine("Be brief.")
    echo = Echo()
    engine.register_tool(echo)

    @engine.tool("plus", "Add two integers")
    def add(a: int, b: int) -> int:
        return a + b

    engine.add_mcp_server("example", [sys.executable, str(EXAMPLES / "mcp_server.py")])
    texts = []
    calculator = quorvel.SubAgent("Does arithmetic.", make_model(kind, api, stream=stream, on_text=texts.append))

    @calculator.tool("multiply", "Multiply two integers")
    def multiply(a: int, b: int) -> int:
        return a * b

    engine.add_subagent("calculator", calculator)
    api.script(
        Turn("Working on it.", [("c1", "Read", {"file_path": str(note)}), ("c2", "plus", {"a": 2, "b": 3}),
                                ("c3", "Echo", {"text": "hi"}), ("c4", "calculator", {"task": "6 times 7"}),
                                ("c5", "word_count", {"text": "a b c"})]),
        Turn(None, [("s1", "multiply", '{"a": 6, "b": 7}')], usage=(3, 2)),
        Turn("It is 42.", usage=(4, 1)),
        Turn("All done: 5, hi, 42.", usage=(20, 7)),
    )
    events = []
    agent = quorvel.Agent(make_model(kind, api, stream=stream, on_text=texts.append), engine=engine,
                          on_event=events.append)
    result = agent.run("Do it all.")

    assert (result.answer, result.stop_reason, result.turns) == ("All done: 5, hi, 42.", "end", 1)
    assert result.usage == quorvel.Usage(10 + 3 + 4 + 20, 5 + 2 + 1 + 7, requests=4)
    results = results_sent(api.requests[3])
    assert results["c1"].endswith("the note\n") and results["c2"] == "5" and results["c3"] == "echo: hi"
    assert results["c4"] == "It is 42." and results["c5"] == "1 lines, 3 words, 5 characters"
    assert results_sent(api.requests[2]) == {"s1": "42"}
    assert result.messages == engine.messages and result.messages[-1]["role"] == "assistant"
    # the sub-agent's request has its own tools and its description as the system prompt
    sub_request = json.dumps(api.requests[1])
    assert "multiply" in sub_request and "Does arithmetic." in sub_request and '"Read"' not in sub_request
    if stream:
        assert "".join(texts) == "Working on it.It is 42.All done: 5, hi, 42."
    else:
        assert texts == []
    kinds = [(type(e).__name__, e.agent) for e in events if isinstance(e, (quorvel.ModelRequest, quorvel.ModelReply,
                                                                          quorvel.ToolCall, quorvel.ToolResult))]
    assert kinds[:2] == [("ModelRequest", ""), ("ModelReply", "")]
    assert kinds.count(("ToolCall", "")) == 5 and kinds.count(("ToolResult", "")) == 5
    assert ("ToolResult", "calculator") in kinds
    # the sub-agent finished before its parent's result was reported
    assert kinds.index(("ToolResult", "calculator")) < kinds.index(("ToolResult", ""))


@pytest.mark.parametrize("kind", KINDS)
def test_429_then_500_then_success(api, kind):
    api.script(Turn(status=429), Turn(status=500), Turn("fine"))
    result = quorvel.Agent(make_model(kind, api)).run("hello")
    assert result.answer == "fine" and len(api.requests) == 3


@pytest.mark.parametrize("kind", KINDS)
def test_errors_and_reprs_never_show_the_key(api, kind):
    api.script(Turn(status=401))
    model = make_model(kind, api)
    with pytest.raises(Exception) as info:
        quorvel.Agent(model).run("hello")
    assert type(info.value).__module__.split(".")[0] in ("openai", "anthropic")
    assert "401" in str(info.value)
    shown = str(info.value) + repr(info.value) + repr(model) + repr(getattr(info.value, "body", ""))
    assert KEY not in shown and "***" in str(info.value)
    assert KEY in json.dumps(api.headers)  # the server did get it


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
@pytest.mark.parametrize("kind", KINDS)
def test_max_tokens_is_not_an_answer(api, kind, stream):
    engine, echo = echo_engine()
    agent = quorvel.Agent(make_model(kind, api, stream=stream), engine=engine)
    api.script(Turn("The answer is", [("c1", "Echo", {"text": "x"})], stop="max_tokens"))
    result = agent.run("long question")
    assert (result.answer, result.stop_reason) == (None, "max_tokens")
    assert engine.last_answer is None
    assert result.messages[-1] == {"role": "assistant", "content": [{"type": "text", "text": "The answer is"}]}
    api.script(Turn("Short answer."))  # the conversation goes on, and the API takes it
    assert agent.run("shorter, please").answer == "Short answer."


@pytest.mark.parametrize("kind", KINDS)
def test_turn_limit_gets_a_final_answer(api, kind):
    engine, echo = echo_engine()
    api.script(Turn(None, [("c1", "Echo", {"text": "1"})]),
               Turn(None, [("c2", "Echo", {"text": "2"}), ("c3", "Echo", {"text": "3"})]),
               Turn("Final: 1."))
    result = quorvel.Agent(make_model(kind, api), engine=engine, max_turns=1).run("loop")
    assert (result.answer, result.stop_reason, result.turns) == ("Final: 1.", "max_turns", 1)
    last = api.requests[-1]
    assert not last.get("tools")
    assert results_sent(last)["c1"] == "echo: 1"
    assert results_sent(last)["c2"] == results_sent(last)["c3"] == \
        "Error: the turn limit of 1 was reached; this call was not run."


def test_engine_turn_limit_is_honoured_too(api):
    engine, echo = echo_engine()
    limited = quorvel.Engine("Be brief.", tools=False, max_turns=1)
    limited.register_tool(echo)
    api.script(Turn(None, [("c1", "Echo", {"text": "1"})]), Turn(None, [("c2", "Echo", {"text": "2"})]),
               Turn("Stopped."))
    result = quorvel.Agent(make_model("chat", api), engine=limited).run("loop")
    assert (result.answer, result.stop_reason) == ("Stopped.", "max_turns")


def interrupting_tool(engine):
    @engine.tool("slow", "Takes a while")
    def slow(**_):
        raise KeyboardInterrupt


def interrupting_subagent(engine):
    def model(system_prompt, messages, tools):
        raise KeyboardInterrupt

    engine.add_subagent("helper", quorvel.SubAgent("Helps.", model))


@pytest.mark.parametrize("where", [interrupting_tool, interrupting_subagent])
@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_leaves_a_conversation_the_api_accepts(api, kind, where):
    engine, echo = echo_engine()
    where(engine)
    name = "slow" if where is interrupting_tool else "helper"
    api.script(Turn("Trying.", [("c1", "Echo", {"text": "a"}), ("c2", name, {"task": "t"})]))
    agent = quorvel.Agent(make_model(kind, api), engine=engine)
    with pytest.raises(KeyboardInterrupt):
        agent.run("go")
    results = {b["tool_use_id"]: b for b in engine.messages[-1]["content"]}
    assert results["c2"]["content"] == "interrupted" and results["c2"]["is_error"] is True
    assert engine.active_subagents() == []
    api.script(Turn("Resumed."))
    assert agent.run("carry on").answer == "Resumed."  # the fake API answers 400 on a call left open


@pytest.mark.parametrize("kind, arguments, expected", [
    ("chat", "{not json", "not valid JSON: {not json"),
    ("chat", "[1, 2]", "must be a JSON object, got: [1, 2]"),
    ("responses", '{"text": ', "not valid JSON"),
    ("responses", '"just text"', "must be a JSON object"),
    ("messages", [1, 2], "must be a JSON object, got: [1, 2]"),
])
def test_malformed_arguments_get_an_error_result(api, kind, arguments, expected):
    engine, echo = echo_engine()
    api.script(Turn(None, [("c1", "Echo", arguments), ("c2", "Echo", {"text": "ok"})]), Turn("Noted."))
    events = []
    result = quorvel.Agent(make_model(kind, api), engine=engine, on_event=events.append).run("go")
    assert result.answer == "Noted."
    call, results = result.messages[1]["content"][0], result.messages[2]["content"]
    assert (call["name"], call["id"], call["input"]) == ("Echo", "c1", arguments)  # kept as the model wrote it
    assert expected in results[0]["content"] and results[0]["is_error"] is True
    assert results[1] == {"type": "tool_result", "tool_use_id": "c2", "content": "echo: ok"}
    assert expected in results_sent(api.requests[1])["c1"]
    assert [e.name for e in events if isinstance(e, quorvel.ToolResult)] == ["Echo", "Echo"]


def test_client_library_objects_reach_the_engine_as_blocks():
    from anthropic.types import Message, TextBlock, ToolUseBlock, Usage

    engine, echo = echo_engine()
    replies = [Message(id="m", type="message", role="assistant", model="x", stop_reason="tool_use",
                       usage=Usage(input_tokens=1, output_tokens=1),
                       content=[TextBlock(type="text", text="Calling."),
                                ToolUseBlock(type="tool_use", id="t1", name="Echo", input={"text": "hi"})]).content,
               [TextBlock(type="text", text="Done.")]]
    result = quorvel.Agent(lambda system, messages, tools: replies.pop(0), engine=engine).run("go")
    assert result.answer == "Done."
    assert result.messages[2]["content"] == [{"type": "tool_result", "tool_use_id": "t1", "content": "echo: hi"}]
    assert quorvel.to_plain(TextBlock(type="text", text="x")) == {"type": "text", "text": "x"}


def test_arun_and_astep():
    engine, echo = echo_engine()
    replies = [[{"type": "tool_use", "id": "t1", "name": "Echo", "input": {"text": "a"}}], "Done."]
    agent = quorvel.Agent(lambda system, messages, tools: replies.pop(0), engine=engine)
    result = asyncio.run(agent.arun("go"))
    assert (result.answer, result.turns) == ("Done.", 1)

    other, _ = echo_engine()
    assert asyncio.run(quorvel.astep(other, quorvel.Reply("Hi."))) is True
    assert other.last_answer == "Hi."


def test_legacy_subagent_model_gets_the_system_message():
    seen = []

    def legacy(messages, tools):
        seen.append(messages[0])
        return "sub answer"

    engine = quorvel.Engine(tools=False)
    engine.add_subagent("helper", quorvel.SubAgent("Helps.", legacy))
    replies = [[{"type": "tool_use", "id": "t1", "name": "helper", "input": {"task": "x"}}], "Done."]
    result = quorvel.Agent(lambda system, messages, tools: replies.pop(0), engine=engine).run("go")
    assert result.answer == "Done." and seen == [{"role": "system", "content": "Helps."}]
    assert result.messages[2]["content"][0]["content"] == "sub answer"


def test_import_is_light_and_extras_are_named():
    code = ("import sys, quorvel, quorvel.models\n"
            "assert not {'openai', 'anthropic', 'asyncio'} & set(sys.modules), sys.modules.keys()\n"
            "sys.modules['openai'] = None\n"
            "try:\n    quorvel.models.OpenAIChat('m')\n"
            "except ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert 'pip install "quorvel[openai]"' in out.stdout


def test_readme_quick_start_runs(api, tmp_path):
    readme = (EXAMPLES.parent / "README.md").read_text()
    code = readme.split("## Quick start", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    assert len(code.strip().splitlines()) <= 5
    api.script(Turn(None, [("c1", "Grep", {"pattern": "TODO", "output_mode": "files_with_matches"})]),
               Turn("Only notes.txt."))
    (tmp_path / "notes.txt").write_text("TODO: water the plants\n")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(OPENAI_BASE_URL=api.base_url, OPENAI_API_KEY=KEY)
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "Only notes.txt.\n"
    assert "notes.txt" in results_sent(api.requests[1])["c1"]


def test_subagent_turn_limit_and_cut_off_reply_answer_the_parent():
    def looping(system_prompt, messages, tools):
        return quorvel.Reply([{"type": "tool_use", "id": f"s{len(messages)}", "name": "nothing", "input": {}}])

    def cut_off(system_prompt, messages, tools):
        return quorvel.Reply([{"type": "text", "text": "It is"}], "max_tokens")

    engine = quorvel.Engine(tools=False)
    engine.add_subagent("looper", quorvel.SubAgent("Loops.", looping))
    engine.add_subagent("talker", quorvel.SubAgent("Talks.", cut_off))
    replies = [[{"type": "tool_use", "id": "t1", "name": "looper", "input": {"task": "x"}},
                {"type": "tool_use", "id": "t2", "name": "talker", "input": {"task": "y"}}], "Done."]
    result = quorvel.Agent(lambda system, messages, tools: replies.pop(0), engine=engine, max_turns=3).run("go")
    assert result.answer == "Done."
    looper, talker = result.messages[2]["content"]
    assert looper["content"] == "Error: the sub-agent reached the turn limit of 3 without an answer."
    assert talker["content"] == "Error: the sub-agent's reply was cut off at the token limit."


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
@pytest.mark.parametrize("kind", KINDS)
def test_repeated_or_missing_call_ids_are_renumbered(api, kind, stream):
    if (kind, stream) == ("responses", True):
        pytest.skip("the openai library's stream helper itself refuses a response that repeats a call id")
    engine, echo = echo_engine()
    api.script(Turn(None, [("dup", "Echo", {"text": "a"}), ("dup", "Echo", {"text": "b"}),
                           ("", "Echo", {"text": "c"})]), Turn("Done."), Turn("Again."))
    agent = quorvel.Agent(make_model(kind, api, stream=stream), engine=engine)
    assert agent.run("go").answer == "Done."
    calls = engine.messages[1]["content"]
    ids = [b["id"] for b in calls if b["type"] == "tool_use"]
    assert ids[0] == "dup" and len(set(ids)) == 3 and all(ids)
    result_calls = {b["tool_use_id"]: b["content"] for b in engine.messages[2]["content"]}
    assert [result_calls[i] for i in ids] == ["echo: a", "echo: b", "echo: c"]
    assert agent.run("again").answer == "Again."  # the API takes the conversation that was kept


RESPONSE_ENDS = [  # (fields of the response, stream too, what the error says)
    ({"status": "failed", "error": {"code": "server_error", "message": "The model failed."}}, True,
     "status 'failed' (server_error: The model failed.)"),
    ({"status": "incomplete", "incomplete_details": {"reason": "content_filter"}}, True,
     "status 'incomplete' (content_filter)"),
    ({"status": "cancelled"}, False, "status 'cancelled'"),
    ({"status": "queued"}, False, "status 'queued'"),
]


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
@pytest.mark.parametrize("fields, streams, says", RESPONSE_ENDS, ids=[r[0]["status"] for r in RESPONSE_ENDS])
def test_a_response_without_an_answer_is_an_error(api, fields, streams, says, stream):
    if stream and not streams:
        pytest.skip("the API does not stream this status")
    agent = quorvel.Agent(make_model("responses", api, stream=stream))
    api.script(Turn("Half an ans", response=fields))
    with pytest.raises(quorvel.ModelError) as info:
        agent.run("question")
    assert str(info.value) == f"the model's response ended with {says}; it holds no answer"
    api.script(Turn("Whole answer."))
    result = agent.run("again")
    assert (result.answer, result.stop_reason) == ("Whole answer.", "end")


SEARCH = [{"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search", "input": {"query": "news"}},
          {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_1", "content": []}]


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
def test_a_paused_turn_is_sent_back_to_go_on(api, stream):
    engine, echo = echo_engine()
    api.script(Turn("Searching.", blocks=SEARCH, stop="pause_turn"),
               Turn(None, [("c1", "Echo", {"text": "x"})]),
               Turn("Found it.", usage=(7, 3)))
    result = quorvel.Agent(make_model("messages", api, stream=stream), engine=engine).run("look it up")
    assert (result.answer, result.stop_reason, result.turns) == ("Found it.", "end", 2)
    sent_back = api.requests[1]["messages"]
    assert sent_back[-1] == {"role": "assistant", "content": [{"type": "text", "text": "Searching."}, *SEARCH]}
    # the paused turn and its continuation are one assistant message in the conversation
    assert result.messages[1]["content"] == [{"type": "text", "text": "Searching."}, *SEARCH,
                                             {"type": "tool_use", "id": "c1", "name": "Echo", "input": {"text": "x"}}]
    assert result.usage == quorvel.Usage(10 + 10 + 7, 5 + 5 + 3, requests=3)


def test_paused_turns_count_against_the_turn_limit(api):
    api.script(*[Turn(f"Step {n}.", stop="pause_turn") for n in range(3)])
    agent = quorvel.Agent(make_model("messages", api), max_turns=2)
    result = agent.run("go")
    assert (result.answer, result.stop_reason, result.turns) == (None, "max_turns", 2)
    assert len(api.requests) == 3
    assert result.messages[-1]["content"] == [{"type": "text", "text": f"Step {n}."} for n in range(3)]
    api.script(Turn("Next."))
    assert agent.run("carry on").answer == "Next."


LIMITS = [  # (the reply, the timeout, what the error says)
    (Turn(endless=True), 0.5, "the model call took longer than model_timeout=0.5 s; it was ended"),
    (Turn("padded", flood=65 << 20), None, "the model's reply is larger than 64 MiB; the call was ended"),
]


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("turn, timeout, says", LIMITS, ids=["endless", "flood"])
def test_a_reply_that_never_ends_or_is_too_large_ends_the_call(api, kind, stream, turn, timeout, says):
    agent = quorvel.Agent(make_model(kind, api, stream=stream), model_timeout=timeout)
    api.script(turn)
    with pytest.raises(quorvel.ModelError) as info:
        agent.run("go")
    assert str(info.value) == says
    assert isinstance(info.value, TimeoutError) == turn.endless
    api.script(Turn("Fine."))
    assert agent.run("again").answer == "Fine."


def test_a_server_that_never_answers_is_cut_off_at_the_deadline(api):
    hold = threading.Event()
    api.script(Turn("late", wait=hold))
    try:
        with pytest.raises(quorvel.ModelTimeout):
            quorvel.Agent(make_model("chat", api), model_timeout=0.3).run("go")
    finally:
        hold.set()


@pytest.mark.parametrize("value", [0, -1, True, "10"])
def test_model_timeout_must_be_positive_seconds(value):
    with pytest.raises(ValueError, match="model_timeout must be a number of seconds"):
        quorvel.Agent(lambda *a: "x", model_timeout=value)
