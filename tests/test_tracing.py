"""The spans that `quorvel.tracing.Tracing` makes of a run's events, in an in-memory exporter."""

import json
import subprocess
import sys

import pytest

pytest.importorskip("opentelemetry.sdk")

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode

import quorvel
from quorvel import Usage
from quorvel.events import Appended, ModelReply, ModelRequest, RunEnd, RunStart, ToolCall, ToolProgress, ToolResult
from quorvel.tracing import Tracing


@pytest.fixture
def exporter():
    return InMemorySpanExporter()


@pytest.fixture
def provider(exporter):
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider


def call(id, name, input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def result(id, text, error=False):
    return {"type": "tool_result", "tool_use_id": id, "content": text, "is_error": error}


def run_events(error=None):
    """A run at t=100..: two tool calls (one an error) and a sub-agent "helper" started by the
    third; or, with `error`, a run that an exception ends while the model is asked again."""
    top, sub = {"run_id": "r1"}, {"run_id": "r2"}
    first = [call("c1", "Read", {"file_path": "a.txt"}), call("c2", "Bash", {"command": "false"}),
             call("c3", "helper", {"task": "sum it"})]
    results = [result("c1", "the text"), result("c2", "Error: exit 1", True), result("c3", "42")]
    events = [
        RunStart("", "Do it.", "Be brief.", [], "m-1", [], **top, time=100.0),
        Appended("", 0, [{"role": "user", "content": "Do it."}], **top, time=100.0),
        ModelRequest("", 1, 3, **top, time=100.5, model="m-1"),
        ModelReply("", "tool_use", Usage(10, 5, 4, 2, 1, 1), 1.0, **top, time=101.5, content=first, model="m-1"),
        Appended("", 1, [{"role": "assistant", "content": first}], **top, time=101.5),
        *(ToolCall("", b["id"], b["name"], b["input"], **top, time=102.0) for b in first),
        ToolProgress("", "c1", "Read", 1, 2, "reading a.txt", **top, time=102.05),
        RunStart("helper", "sum it", "Helps.", [], "m-2", [], **sub, time=102.1, parent_run_id="r1",
                 parent_call_id="c3"),
        ModelRequest("helper", 1, 0, **sub, time=102.2, model="m-2"),
        ModelReply("helper", "end", Usage(3, 1, requests=1), 0.1, **sub, time=102.3,
                   content=[{"type": "text", "text": "42"}], model="m-2"),
        RunEnd("helper", "end", "42", Usage(3, 1, requests=1), 0, **sub, time=102.4),
        ToolResult("", "c1", "Read", "the text", False, 0.5, **top, time=102.5),
        ToolResult("", "c2", "Bash", "Error: exit 1", True, 0.6, **top, time=102.6),
        ToolResult("", "c3", "helper", "42", False, 0.7, **top, time=102.7),
        Appended("", 2, [{"role": "user", "content": results}], **top, time=102.7),
        ModelRequest("", 3, 3, **top, time=103.0, model="m-1"),
    ]
    if error:
        return [*events, RunEnd("", None, None, Usage(10, 5, requests=1), 1, error, **top, time=104.0)]
    reply = [{"type": "text", "text": "Done."}]
    return [*events,
            ModelReply("", "end", Usage(20, 3, requests=1), 1.0, **top, time=104.0, content=reply, model="m-1"),
            Appended("", 3, [{"role": "assistant", "content": reply}], **top, time=104.0),
            RunEnd("", "end", "Done.", Usage(33, 9, 4, 2, 1, 3), 1, **top, time=104.5)]


def spans_of(exporter):
    """The finished spans by name, each name's in the order they began."""
    out = {}
    for span in sorted(exporter.get_finished_spans(), key=lambda s: s.start_time):
        out.setdefault(span.name, []).append(span)
    return out


def feed(sink, events):
    for event in events:
        sink(event)


def test_a_run_with_tools_and_a_subagent(exporter, provider):
    outer = provider.get_tracer("app").start_span("app request")
    with trace.use_span(outer, end_on_exit=True):
        feed(Tracing(tracer_provider=provider, provider="anthropic"), run_events())
    spans = spans_of(exporter)
    chats = spans.pop("chat m-1")
    spans = {name: only for name, (only,) in spans.items()}
    run, read, bash, helper = (spans[n] for n in ("invoke_agent", "execute_tool Read", "execute_tool Bash",
                                                  "execute_tool helper"))
    sub_run, sub_chat = spans["invoke_agent helper"], spans["chat m-2"]

    # the tree: app -> run -> chat, tools; helper's call -> the sub-agent's run -> its chat
    assert run.parent.span_id == spans["app request"].context.span_id
    assert {s.parent.span_id for s in (*chats, read, bash, helper)} == {run.context.span_id}
    assert sub_run.parent.span_id == helper.context.span_id and sub_chat.parent.span_id == sub_run.context.span_id
    assert len({s.context.trace_id for s in exporter.get_finished_spans()}) == 1

    # the times are the events'
    assert (run.start_time, run.end_time) == (100 * 10**9, 104.5 * 10**9)
    assert [(c.start_time, c.end_time) for c in chats] == [(100.5 * 10**9, 101.5 * 10**9), (103 * 10**9, 104 * 10**9)]
    assert (bash.start_time, bash.end_time) == (102 * 10**9, 102.6 * 10**9)

    assert run.kind == SpanKind.INTERNAL and chats[0].kind == SpanKind.CLIENT
    assert dict(run.attributes) == {"gen_ai.operation.name": "invoke_agent", "gen_ai.provider.name": "anthropic",
                                    "gen_ai.request.model": "m-1", "gen_ai.usage.input_tokens": 39,
                                    "gen_ai.usage.output_tokens": 9, "quorvel.turns": 1, "quorvel.stop_reason": "end"}
    assert sub_run.attributes["gen_ai.agent.name"] == "helper"
    assert dict(chats[0].attributes) == {
        "gen_ai.operation.name": "chat", "gen_ai.provider.name": "anthropic", "gen_ai.request.model": "m-1",
        "gen_ai.response.model": "m-1", "gen_ai.response.finish_reasons": ("tool_call",),
        # the messages API counts the cached tokens apart; the conventions count them in
        "gen_ai.usage.input_tokens": 16, "gen_ai.usage.output_tokens": 5,
        "gen_ai.usage.cache_read.input_tokens": 4, "gen_ai.usage.cache_creation.input_tokens": 2,
        "gen_ai.usage.reasoning.output_tokens": 1}
    assert chats[1].attributes["gen_ai.response.finish_reasons"] == ("stop",)
    assert dict(bash.attributes) == {"gen_ai.operation.name": "execute_tool", "gen_ai.provider.name": "anthropic",
                                     "gen_ai.tool.name": "Bash", "gen_ai.tool.call.id": "c2",
                                     "gen_ai.tool.type": "function", "error.type": "tool_error"}
    assert bash.status.status_code == StatusCode.ERROR and bash.status.description is None  # no content by default
    assert read.status.status_code == StatusCode.UNSET and "error.type" not in read.attributes
    assert [(e.name, dict(e.attributes), e.timestamp) for e in read.events] == [
        ("progress", {"progress": 1, "total": 2}, 102.05 * 10**9)]
    assert all(s.status.status_code == StatusCode.UNSET for s in (run, sub_run, helper, *chats))
    assert trace.get_current_span() is trace.INVALID_SPAN  # every context attached was detached


def test_contents_only_when_asked(exporter, provider):
    feed(Tracing(content=True, tracer_provider=provider, input_counts_cache=True), run_events())
    spans = spans_of(exporter)
    first, second = spans["chat m-1"]
    assert first.attributes["gen_ai.usage.input_tokens"] == 10  # the API counted the cache in already
    assert json.loads(first.attributes["gen_ai.system_instructions"]) == [{"type": "text", "content": "Be brief."}]
    assert json.loads(first.attributes["gen_ai.input.messages"]) == [
        {"role": "user", "parts": [{"type": "text", "content": "Do it."}]}]
    assert json.loads(first.attributes["gen_ai.output.messages"]) == [{"role": "assistant", "parts": [
        {"type": "tool_call", "id": "c1", "name": "Read", "arguments": {"file_path": "a.txt"}},
        {"type": "tool_call", "id": "c2", "name": "Bash", "arguments": {"command": "false"}},
        {"type": "tool_call", "id": "c3", "name": "helper", "arguments": {"task": "sum it"}}],
        "finish_reason": "tool_call"}]
    sent = json.loads(second.attributes["gen_ai.input.messages"])
    assert [m["role"] for m in sent] == ["user", "assistant", "tool"]
    assert sent[2]["parts"][1] == {"type": "tool_call_response", "id": "c2", "response": "Error: exit 1"}
    (bash,) = spans["execute_tool Bash"]
    assert json.loads(bash.attributes["gen_ai.tool.call.arguments"]) == {"command": "false"}
    assert bash.attributes["gen_ai.tool.call.result"] == "Error: exit 1"
    assert bash.status.description == "Error: exit 1"
    assert spans["execute_tool Read"][0].events[0].attributes["message"] == "reading a.txt"
    (run,) = spans["invoke_agent"]
    assert json.loads(run.attributes["gen_ai.input.messages"])[0]["parts"][0]["content"] == "Do it."
    assert json.loads(run.attributes["gen_ai.output.messages"])[0]["parts"][0]["content"] == "Done."

    exporter.clear()
    feed(Tracing(tracer_provider=provider), run_events())
    words = ("Do it.", "Be brief.", "a.txt", "the text", "exit 1", "Done.", "sum it", "42")
    recorded = json.dumps([{**s.attributes, "status": s.status.description, "events": [dict(e.attributes)
                                                                                     for e in s.events]}
                           for s in exporter.get_finished_spans()], default=list)
    assert not [w for w in words if w in recorded]


def test_a_run_ended_by_an_error_ends_its_open_spans(exporter, provider):
    feed(Tracing(tracer_provider=provider), run_events(error="ModelTimeout: the model call ran past 5 s"))
    spans = spans_of(exporter)
    (run,), last_chat = spans["invoke_agent"], spans["chat m-1"][1]
    for span in (run, last_chat):
        assert span.status.status_code == StatusCode.ERROR and span.attributes["error.type"] == "ModelTimeout"
        assert span.end_time == 104 * 10**9
    assert run.status.description == "ModelTimeout: the model call ran past 5 s"
    assert len(exporter.get_finished_spans()) == 8 and trace.get_current_span() is trace.INVALID_SPAN


def test_unended_runs_end_on_close(exporter, provider):
    sink = Tracing(tracer_provider=provider)
    feed(sink, run_events()[:11])  # stopped while the sub-agent asks its model
    assert [s.name for s in exporter.get_finished_spans()] == ["chat m-1"]
    sink.close()
    spans = exporter.get_finished_spans()
    assert len(spans) == 7 and all(s.status.status_code == StatusCode.ERROR for s in spans[1:])
    assert trace.get_current_span() is trace.INVALID_SPAN


# -- through Agent(tracing=...) ---------------------------------------------------------------


@pytest.fixture(scope="module")
def global_exporter():
    """An exporter on the process's tracer provider, which a process sets once."""
    if not isinstance(trace.get_tracer_provider(), TracerProvider):
        trace.set_tracer_provider(TracerProvider())
    exporter = InMemorySpanExporter()
    trace.get_tracer_provider().add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


def scripted(*replies):
    replies = list(replies)
    return lambda system_prompt, messages, tools: replies.pop(0)


@pytest.mark.parametrize("tracing", [False, True, "content"])
def test_agent_tracing(global_exporter, tracing):
    engine = quorvel.Engine("Be brief.", tools=False)
    engine.tool("plus", "Add two integers")(lambda a, b: a + b)

    @engine.tool("fail", "Always fails")
    def fail() -> str:
        raise ValueError("no such luck")

    engine.add_subagent("helper", quorvel.SubAgent("Helps.", scripted(quorvel.Reply([
        {"type": "text", "text": "secret 42"}], "end", Usage(3, 1)))))
    model = scripted(
        quorvel.Reply([call("c1", "plus", {"a": 2, "b": 3}), call("c2", "fail", {}),
                       call("c3", "helper", {"task": "sum it"})], "tool_use", Usage(10, 5)),
        quorvel.Reply([{"type": "text", "text": "Done."}], "end", Usage(20, 3)))
    global_exporter.clear()
    with quorvel.Agent(model, engine=engine, tracing=tracing) as agent:
        with trace.get_tracer("app").start_as_current_span("app request"):
            assert agent.run("Do it.").answer == "Done."

    spans = spans_of(global_exporter)
    chats = spans.pop("chat", [])
    spans = {name: only for name, (only,) in spans.items()}
    if not tracing:
        assert list(spans) == ["app request"]
        return
    assert sorted(spans) == ["app request", "execute_tool fail", "execute_tool helper", "execute_tool plus",
                             "invoke_agent", "invoke_agent helper"]
    parent = {name: s.parent.span_id if s.parent else None for name, s in spans.items()}
    ids = {s.context.span_id: name for name, s in spans.items()}
    assert ids[parent["invoke_agent"]] == "app request"
    assert ids[parent["invoke_agent helper"]] == "execute_tool helper"
    assert ids[parent["execute_tool fail"]] == "invoke_agent"
    assert [ids[c.parent.span_id] for c in chats] == ["invoke_agent", "invoke_agent helper", "invoke_agent"]
    assert spans["execute_tool fail"].status.status_code == StatusCode.ERROR
    assert spans["execute_tool plus"].status.status_code == StatusCode.UNSET
    assert spans["invoke_agent"].attributes["gen_ai.usage.input_tokens"] == 33
    recorded = json.dumps([dict(s.attributes) for s in [*spans.values(), *chats]], default=list)
    assert ("secret 42" in recorded) == ("no such luck" in recorded) == (tracing == "content")


def test_tracing_keyword():
    with pytest.raises(ValueError, match='tracing must be False, True or "content"; got \'yes\''):
        quorvel.Agent(scripted(), tracing="yes")
    with pytest.raises(ValueError):
        quorvel.Agent(scripted(), tracing=1)
    code = ("import sys, quorvel\n"
            "quorvel.Agent(lambda s, m, t: 'x', tracing=False).run('hi')\n"
            "assert not [m for m in sys.modules if m.startswith('opentelemetry')]\n"
            "sys.modules['opentelemetry'] = None\n"
            "try:\n    quorvel.Agent(lambda s, m, t: 'x', tracing=True)\n"
            "except ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == 'tracing needs the opentelemetry-api package: pip install "quorvel[otel]"\n'


@pytest.mark.parametrize("kind, provider, input_tokens", [("chat", "openai", 100), ("responses", "openai", 100),
                                                          ("messages", "anthropic", 100 + 60 + 30)])
@pytest.mark.usefixtures("direct_connections")
def test_agent_tracing_names_the_api_and_counts_the_cache_once(global_exporter, api, kind, provider, input_tokens):
    from fake_api import Turn, make_model

    api.script(Turn("Hi.", usage=(100, 40), cache=(60, 30)))
    global_exporter.clear()
    quorvel.Agent(make_model(kind, api), engine=quorvel.Engine(tools=False), tracing=True).run("hi")
    (chat,) = spans_of(global_exporter)["chat fake-model"]
    assert chat.attributes["gen_ai.provider.name"] == provider
    assert chat.attributes["gen_ai.usage.input_tokens"] == input_tokens
    assert chat.attributes["gen_ai.usage.cache_read.input_tokens"] == 60
    assert chat.attributes["gen_ai.request.model"] == chat.attributes["gen_ai.response.model"] == "fake-model"
