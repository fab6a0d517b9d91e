"""The agent loop: one loop asks the model and steps the conversation, for the agent and its
sub-agents alike, and reports every event of a run."""

from __future__ import annotations

import inspect
import json
import os
import time
import uuid
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

from _quorvel import Engine, SubAgent

from ._types import MODEL_TIMEOUT, ON_TEXT, Prices, Reply, Usage, to_plain
from .budget import Budget
from .events import (Appended, Event, Fanout, ModelReply, ModelRequest, RunEnd, RunStart, TextDelta, ToolCall,
                     ToolProgress, ToolResult)
from .output import FINAL_TOOL, FINAL_TOOL_DONE, NOT_CALLED, NOT_RUN, RETRY, InvalidOutput, Output

if TYPE_CHECKING:
    from .sessions import Session

__all__ = ["Agent", "RunResult", "astep"]

INTERRUPTED = "interrupted"
TURN_LIMIT = "Error: the turn limit of {n} was reached; this call was not run."
FINAL_ANSWER = "The turn limit is reached. Give your final answer now, without calling tools."
FINAL_RESULT = f"The turn limit is reached. Give your final answer now, by calling the {FINAL_TOOL} tool."
SUB_TURN_LIMIT = "Error: the sub-agent reached the turn limit of {n} without an answer."
SUB_CUT_OFF = "Error: the sub-agent's reply was cut off at the token limit."
BUDGET = "Error: the run's budget ({bound}) was reached; this call was not run."
SUB_BUDGET = "Error: the sub-agent stopped at the run's budget ({bound}) without an answer."


@dataclass
class RunResult:
    """The outcome of `Agent.run`.

    `stop_reason` is "end", "max_turns" (answered after the turn limit; `answer` is None
    when the model paused its turn at the limit), "max_tokens" (the last reply was cut off:
    `answer` is None), "refused", "budget" (the run passed, or its next call would pass,
    `max_tokens_total` or `max_cost`: `answer` is None), or "invalid_output" (with an
    `output_type`, the output failed its type after every retry: `output_errors` says why).
    `turns` counts the tool-using steps and the paused turns sent back.

    With an `output_type`, `output` holds the validated value and `answer` its JSON text.
    """

    answer: str | None
    messages: list[Any]
    usage: Usage = field(default_factory=Usage)
    turns: int = 0
    stop_reason: str = "end"
    output: Any = None
    output_errors: str | None = None


def _blocks(content: Any) -> list[Any]:
    """A reply's content as the engine normalises it: always a list of blocks."""
    if isinstance(content, list):
        return content
    if isinstance(content, dict):
        return [content]
    return [{"type": "text", "text": content if isinstance(content, str) else ""}]


def _calls(blocks: list[Any]) -> list[dict[str, Any]]:
    return [b for b in blocks if isinstance(b, dict) and b.get("type") == "tool_use"]


def _without_calls(blocks: list[Any]) -> list[Any]:
    kept = [b for b in blocks if not (isinstance(b, dict) and b.get("type") == "tool_use")]
    return kept or [{"type": "text", "text": ""}]


def _text(blocks: list[Any]) -> str | None:
    for block in reversed(blocks):
        if isinstance(block, dict) and block.get("type") == "text":
            return str(block.get("text", ""))
    return None


def _bad_arguments(tool_input: Any) -> str | None:
    """Why a tool_use input cannot be run, or None when it is an object."""
    if isinstance(tool_input, dict):
        return None
    if isinstance(tool_input, str):
        try:
            json.loads(tool_input)
        except ValueError:
            return f"Error: the arguments of this call are not valid JSON: {tool_input[:200]}"
    shown = tool_input if isinstance(tool_input, str) else json.dumps(tool_input)
    return f"Error: the arguments of this call must be a JSON object, got: {shown[:200]}"


def _results(messages: list[Any]) -> dict[str, dict[str, Any]]:
    """The tool_result blocks of the last message, by tool_use id."""
    if not messages or not isinstance(messages[-1], dict) or not isinstance(messages[-1].get("content"), list):
        return {}
    return {b["tool_use_id"]: b for b in messages[-1]["content"]
            if isinstance(b, dict) and b.get("type") == "tool_result"}


def _open_calls(messages: list[Any]) -> list[dict[str, Any]]:
    """The tool_use blocks of a last assistant message: calls that have no results yet."""
    last = messages[-1] if messages else None
    if not isinstance(last, dict) or last.get("role") != "assistant":
        return []
    return _calls(_blocks(last.get("content")))


def _answers(calls: list[dict[str, Any]], text: str) -> list[dict[str, Any]]:
    return [{"content": text, "is_error": True, "tool_use_id": c.get("id", ""), "type": "tool_result"}
            for c in calls]


def _inner(model: Any) -> Any:
    """The model under the wrappers that hold one as `.model` (a deadline, a guard)."""
    for _ in range(8):
        inner = getattr(model, "model", None)
        if inner is None or isinstance(inner, str):
            break
        model = inner
    return model


def model_name(model: Any) -> str:
    """A model's name, as `quorvel.models` keep it; "" for a plain callable."""
    name = getattr(_inner(model), "model", None)
    return name if isinstance(name, str) else ""


@dataclass(eq=False)
class _Run:
    """One run of the loop: the agent's own, on the engine, or a sub-agent's."""

    target: Engine | SubAgent
    model: Any
    who: str
    parent: _Run | None = None
    run_id: str = field(default_factory=lambda: uuid.uuid4().hex)
    name: str = ""  # the model's
    usage: Usage = field(default_factory=Usage)
    steps: int = 0  # tool-using steps
    pauses: int = 0  # paused turns sent back
    messages: list[Any] = field(default_factory=list)  # the conversation as last reported
    length: int = 0  # its length then (the list itself goes to the model, which may change it)
    pending: Any = None  # a reply reported before the step that stores it
    final: bool = False  # at the turn limit: one last call for the answer, without tools
    retries: int = 0  # typed answers sent back
    ahead: Usage | None = None  # the least that the next call takes, when it can be known

    @property
    def turns(self) -> int:
        return self.steps + self.pauses

    @property
    def root(self) -> _Run:
        run = self
        while run.parent is not None:
            run = run.parent
        return run


@dataclass
class _End:
    answer: str | None
    stop_reason: str
    output: Any = None
    errors: str | None = None


@dataclass
class _Stop:
    """A limit reached: the stop reason, and the error text for the calls it leaves unrun."""

    reason: str
    text: str = ""
    limit: int = 0


class Agent:
    """Runs a model against an engine until the model answers.

    `model` is a callable `model(system_prompt, messages, tools)` returning a `Reply`
    (as the `quorvel.models` do) or plain content. Each registered `SubAgent` is driven
    with its own model. `max_turns` bounds the tool-using steps of a run, and the turns a
    model paused ("pause_turn") and was sent back to go on with (0: no bound). `cwd`, when
    given, becomes the engine's `cwd`: where its tools work.

    `model_timeout` bounds each whole model call of the `quorvel.models`, retries and a
    streamed reply included (None: only the client library's own time-outs); such a call
    ends with `quorvel.ModelTimeout`.

    `output_type` (a pydantic model, a dataclass, a TypedDict or a JSON-schema dict) asks
    for a typed final answer: through the API's own JSON-schema output where the model
    takes it with tools (`native_output`), else through a final-answer tool named
    "final_result" whose input schema is the type's. An answer that fails the type goes
    back to the model with the errors, at most `output_retries` times.

    Every event of a run (`quorvel.events`), its sub-agents' too, goes to each of `sinks`
    and to `on_event`. A sink that raises is reported once on stderr and the run goes on;
    an exception raised by `on_event` ends the run. `close()` closes the sinks.

    With a `session` (`quorvel.SQLiteSession`, or any `quorvel.Session`), the agent goes on
    with the conversation stored there (calls left without results by a process that ended
    inside them are answered "interrupted"), and stores every message as soon as it
    exists. The agent holds the session until `close()`: a second live agent on it raises
    `quorvel.SessionInUse`.

    `prices` (`quorvel.Prices`) fills in `Usage.cost`. `max_tokens_total` and `max_cost`
    bound a run (its sub-agents included): a run that has passed one, or whose next model
    call would pass it as far as that can be known beforehand, ends with stop_reason
    "budget". `max_cost` needs `prices`.

    `tracing=True` makes OpenTelemetry spans of each run (`quorvel.tracing`, the "otel"
    extra) on the application's tracer provider; `tracing="content"` records the messages,
    tool arguments and results in them too.
    """

    def __init__(self, model: Callable[..., Any], system_prompt: str = "", *, engine: Engine | None = None,
                 max_turns: int = 50, on_event: Callable[[Event], None] | None = None,
                 model_timeout: float | None = 600.0, output_type: Any = None, output_retries: int = 2,
                 cwd: str | os.PathLike[str] | None = None, sinks: Iterable[Callable[[Event], None]] = (),
                 prices: Prices | None = None, max_tokens_total: int | None = None,
                 max_cost: float | None = None, tracing: bool | str = False,
                 session: Session | None = None) -> None:
        if model_timeout is not None and (isinstance(model_timeout, bool) or not isinstance(model_timeout, (int, float))
                                          or not model_timeout > 0):
            raise ValueError(f"model_timeout must be a number of seconds above 0, or None; got {model_timeout!r}")
        if isinstance(output_retries, bool) or not isinstance(output_retries, int) or output_retries < 0:
            raise ValueError(f"output_retries must be an integer of 0 or more; got {output_retries!r}")
        self.budget = Budget(prices, max_tokens_total, max_cost)
        self.output = None if output_type is None else Output(output_type)
        self.output_retries = output_retries
        if engine is None:
            engine = Engine(system_prompt)
        elif system_prompt:
            engine.system_prompt = system_prompt
        if cwd is not None:
            engine.cwd = cwd
        self.model = model
        self.engine = engine
        self.max_turns = max_turns
        self.on_event = on_event
        self.sinks = Fanout(sinks)
        if not (tracing is False or tracing is True or tracing == "content"):
            raise ValueError(f'tracing must be False, True or "content"; got {tracing!r}')
        if tracing:
            from .tracing import Tracing  # needs the "otel" extra, and says so

            self.sinks.add(Tracing.for_model(_inner(model), content=tracing == "content"))
        self.model_timeout = model_timeout
        self._styles: dict[int, bool] = {}
        if session is not None:
            self._resume(session)

    def __repr__(self) -> str:
        return f"Agent(model={self.model!r}, max_turns={self.max_turns})"

    def close(self) -> None:
        """Close the sinks (each one's `close()`, when it has one)."""
        self.sinks.close()

    def _resume(self, session: Session) -> None:
        """Go on with the session's conversation, and store it as it grows (a sink)."""
        from .sessions import SessionSink

        sink = SessionSink(session)  # holds the session's lease until `close`
        try:
            engine = self.engine
            if sink.messages:
                engine.messages = sink.messages
            calls = _open_calls(engine.messages)
            if calls:  # the process that stored them ended inside the step
                engine.add("user", _answers(calls, INTERRUPTED))
            sink.sync(engine.messages)
        except BaseException:
            sink.close()
            raise
        self.sinks.add(sink)

    def __enter__(self) -> Agent:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- the run ------------------------------------------------------------------------

    def run(self, task: str) -> RunResult:
        """Add `task` to the conversation and run until the model answers.

        The conversation carries on from earlier runs. Whatever ends the run, every
        tool_use in it has its result; a KeyboardInterrupt propagates after the
        unanswered calls got "interrupted" results.
        """
        run = _Run(self.engine, self.model, "")
        end = self._run(run, task)
        return RunResult(end.answer, run.messages, run.usage, run.turns, end.stop_reason, end.output, end.errors)

    async def arun(self, task: str) -> RunResult:
        """`run` in a worker thread, with the engine's `release_gil` in force meanwhile."""
        import asyncio

        return await asyncio.to_thread(_released, self.engine, self.run, task)

    def _run(self, run: _Run, task: str, parent_call_id: str | None = None) -> _End:
        """One run from its start to its end, with the events that frame it."""
        start = time.perf_counter()
        run.name = model_name(run.model)
        target = run.target
        found = target.messages if run.parent is None else []
        self._emit(RunStart(run.who, task, target.system_prompt, self._tools(run), run.name, found,
                            run_id=run.run_id, parent_run_id=run.parent.run_id if run.parent else None,
                            parent_call_id=parent_call_id))
        run.messages, run.length = found, len(found)
        try:
            if isinstance(target, Engine):
                self._begin(run, target, task)
            else:
                self._sync(run, 0)  # the task the sub-agent was handed
            end = self._loop(run)
        except BaseException as e:
            try:
                if isinstance(target, Engine):
                    for sub in target.active_subagents():
                        sub.reset()
                    calls = _open_calls(target.messages)
                    if calls:
                        target.add("user", _answers(calls, INTERRUPTED if isinstance(e, KeyboardInterrupt)
                                                    else f"Error: {e}"))
                self._sync(run)
                self._emit(RunEnd(run.who, None, None, run.usage, run.turns,
                                  type(e).__name__ + (f": {e}" if str(e) else ""), run_id=run.run_id,
                                  seconds=time.perf_counter() - start))
            except Exception:
                pass  # on_event failing again: the first error is the one to see
            raise
        self._emit(RunEnd(run.who, end.stop_reason, end.answer, run.usage, run.turns, run_id=run.run_id,
                          seconds=time.perf_counter() - start))
        return end

    def _begin(self, run: _Run, engine: Engine, task: str) -> None:
        messages = run.messages
        if engine.done or engine.turn_count:  # a finished conversation goes on, its counters anew
            engine.reset()
            engine.messages = messages
        last = messages[-1] if messages else None
        if isinstance(last, dict) and last.get("role") == "user" and isinstance(last.get("content"), list):
            # after an interrupted run: one user turn, as the APIs want them alternating
            engine.messages = messages[:-1] + [{**last, "content": last["content"] + [{"type": "text", "text": task}]}]
            self._sync(run, len(messages) - 1)
        else:
            self._add(run, ("user", task))

    def _loop(self, run: _Run) -> _End:
        """Ask, check the limits, step; until the run ends. The same for a sub-agent."""
        paused: list[Any] = []  # a turn the model paused: sent back, and kept once it is whole
        while True:
            stop = self._limit(run)
            if stop is not None:
                return self._stop(run, stop, paused) or _End(None, stop.reason)
            reply = self._ask(run, paused)
            blocks, paused = paused + _blocks(reply.content), []
            stop = self._limit(run, reply, blocks)
            if stop is not None:
                end = self._stop(run, stop, blocks)
                if end is not None:
                    return end
                continue  # the turn limit: one more call, for the answer
            if reply.stop_reason == "pause_turn" and not run.final:
                run.pauses += 1
                paused = blocks
                continue
            taken = self._take_output(run, blocks) if reply.stop_reason != "refused" else None
            if taken is not None:
                value, errors, answer = taken
                if errors is None:
                    return _End(answer, "max_turns" if run.final else "end", value)
                if run.final:
                    return _End(None, "max_turns", errors=errors)
                if run.retries >= self.output_retries:
                    return _End(None, "invalid_output", errors=errors)
                run.retries += 1
                if run.messages[-1].get("role") == "assistant":  # a tool's result says it otherwise
                    self._add(run, ("user", [{"type": "text", "text": RETRY.format(errors=errors)}]))
                continue
            if run.final:
                blocks = _without_calls(blocks)
            if self._step(run, blocks):
                return _End(run.target.last_answer, "max_turns" if run.final else
                            "refused" if reply.stop_reason == "refused" else "end")
            run.steps += 1

    # -- the limits: turns, tokens, cost ---------------------------------------------------

    def _limit(self, run: _Run, reply: Reply | None = None, blocks: list[Any] | None = None) -> _Stop | None:
        """The limit that ends the run here, if any: before a model call (no `reply`), or
        after one. Only a reply that would go on (tool calls, a paused turn) meets the turn
        limit and the budget; an answer is taken whatever it cost."""
        if reply is not None:
            if reply.stop_reason == "max_tokens":
                return _Stop("max_tokens")
            if run.final:
                return None
            calls = _calls(blocks or [])
            if self._gives_output(run, calls):
                return None
            if not calls and reply.stop_reason != "pause_turn":
                return None
            if 0 < self.max_turns <= run.turns:
                return _Stop("max_turns", limit=self.max_turns)
            engine_limit = run.target.max_turns if isinstance(run.target, Engine) else 0
            if calls and 0 < engine_limit <= run.steps:  # the engine's own bound: it would refuse the step
                return _Stop("max_turns", limit=engine_limit)
        bound = self._over_budget(run)
        return None if bound is None else _Stop("budget", bound)

    def _gives_output(self, run: _Run, calls: list[dict[str, Any]]) -> bool:
        return (run.parent is None and self.output is not None and not self._native()
                and any(c.get("name") == FINAL_TOOL for c in calls))

    def _over_budget(self, run: _Run) -> str | None:
        """The bound that the run has passed, or that its next call would pass."""
        if not self.budget:
            return None
        return self.budget.passed(run.root.usage + (run.ahead or Usage()))

    def _stop(self, run: _Run, stop: _Stop, blocks: list[Any]) -> _End | None:
        """End the run at `stop` with a conversation the API takes; None when the run goes on
        for a last answer (the agent's turn limit)."""
        if run.parent is not None:  # the sub-agent answers its parent with what stopped it
            text = (SUB_CUT_OFF if stop.reason == "max_tokens" else SUB_TURN_LIMIT.format(n=run.turns)
                    if stop.reason == "max_turns" else SUB_BUDGET.format(bound=stop.text))
            self._step(run, [{"type": "text", "text": text}])
            return _End(None, stop.reason)
        calls = _calls(blocks)
        if stop.reason == "max_tokens" or (stop.reason == "max_turns" and not calls):
            self._add(run, ("assistant", _without_calls(blocks)))
            return _End(None, stop.reason)
        if stop.reason == "max_turns":
            by_tool = self.output is not None and not self._native()
            self._add(run, ("assistant", blocks),
                      ("user", _answers(calls, TURN_LIMIT.format(n=stop.limit))
                       + [{"type": "text", "text": FINAL_RESULT if by_tool else FINAL_ANSWER}]))
            run.final = True
            return None
        if blocks:  # the budget: the reply already paid for is kept, its calls answered
            self._add(run, ("assistant", blocks), *([("user", _answers(calls, BUDGET.format(bound=stop.text)))]
                                                    if calls else []))
        return _End(None, "budget")

    # -- typed output ---------------------------------------------------------------------

    def _native(self) -> bool:
        return bool(getattr(self.model, "native_output", False))

    def _take_output(self, run: _Run, blocks: list[Any]) -> tuple[Any, str | None, str | None] | None:
        """A reply that gives the output, or fails to: record it and return (value, errors,
        answer text). None for a reply that goes on with other tools, or without an output type.

        A final-answer call is answered in the conversation, as is every other call of its
        reply (not run); an answer in text is kept only when it is the output, or when
        retrying (the caller then adds the errors).
        """
        output = self.output
        if output is None or run.parent is not None:
            return None
        calls = _calls(blocks)
        finals = [] if self._native() else [c for c in calls if c.get("name") == FINAL_TOOL]
        if finals:
            value, errors = None, None
            try:
                value = output.validate(finals[0].get("input"))
            except InvalidOutput as e:
                errors = e.errors
            results = [{"type": "tool_result", "tool_use_id": c.get("id", ""), "content": NOT_RUN, "is_error": True}
                       for c in calls]
            results[calls.index(finals[0])] = ({"type": "tool_result", "tool_use_id": finals[0].get("id", ""),
                                                "content": FINAL_TOOL_DONE} if errors is None else
                                               {**results[calls.index(finals[0])],
                                                "content": RETRY.format(errors=errors)})
            self._add(run, ("assistant", blocks), ("user", results))
            return value, errors, json.dumps(finals[0].get("input"), ensure_ascii=False)
        if calls:
            return None
        text = _text(blocks) or ""
        try:
            if not self._native():
                raise InvalidOutput(NOT_CALLED)
            value = output.parse(text)
        except InvalidOutput as e:
            self._add(run, ("assistant", blocks))
            return None, e.errors, text
        self._step(run, blocks)
        return value, None, text

    # -- one model call -----------------------------------------------------------------

    def _tools(self, run: _Run) -> list[Any]:
        """The tools offered to the model: read each turn, as an MCP server may change its list."""
        target = run.target
        if isinstance(target, SubAgent):
            return target.tool_schemas()
        tools = [] if run.final else target.tool_schemas()
        if self.output is not None and not self._native():
            tools = [*tools, self.output.tool()]
        return tools

    def _ask(self, run: _Run, paused: list[Any]) -> Reply:
        target, model = run.target, run.model
        tools = self._tools(run)
        extra = [{"role": "assistant", "content": paused}] if paused else []
        sent = run.messages + extra if extra else run.messages
        if self._heard():
            self._emit(ModelRequest(run.who, len(sent), len(tools), run_id=run.run_id, model=run.name))
        start = time.perf_counter()
        token = MODEL_TIMEOUT.set(self.model_timeout)
        streamed = None
        if self._heard():
            streamed = ON_TEXT.set(lambda text: self._emit(TextDelta(run.who, text, run_id=run.run_id)))
        try:
            if isinstance(target, SubAgent) and not self._three_arguments(model):
                raw = model(target.messages_with_system + extra, tools)  # a sub-agent model of the (messages, tools) kind
            elif run.parent is None and self.output is not None and self._native():
                raw = model(target.system_prompt, sent, tools, output=self.output.native())
            else:
                raw = model(target.system_prompt, sent, tools)
        finally:
            MODEL_TIMEOUT.reset(token)
            if streamed is not None:
                ON_TEXT.reset(streamed)
        if isinstance(raw, Reply):
            reply = Reply(to_plain(raw.content), raw.stop_reason, raw.usage)
        else:
            reply = Reply(to_plain(raw))
        usage = reply.usage
        if not usage.requests:  # a model of the user's that does not count its calls
            usage = replace(usage, requests=1)
        counts_cache = bool(getattr(_inner(model), "input_counts_cache", False))
        usage = self.budget.priced(run.name, usage, counts_cache)
        reply.usage = usage
        scope: _Run | None = run
        while scope is not None:  # a sub-agent's calls count in its parent's run too
            scope.usage += usage
            scope = scope.parent
        if self.budget:
            run.ahead = self.budget.ahead(run.name, usage, counts_cache)
        if reply.stop_reason is None:
            reply.stop_reason = "tool_use" if _calls(_blocks(reply.content)) else "end"
        if self._heard():
            self._emit(ModelReply(run.who, reply.stop_reason, usage, time.perf_counter() - start,
                                  run_id=run.run_id, content=_blocks(reply.content), model=run.name))
        return reply

    def _three_arguments(self, model: Any) -> bool:
        known = self._styles.get(id(model))
        if known is None:
            try:
                inspect.signature(model).bind(None, None, None)
                known = True
            except (TypeError, ValueError):
                known = False
            self._styles[id(model)] = known
        return known

    # -- the conversation: every change goes through here -----------------------------------

    def _heard(self) -> bool:
        return bool(self.sinks) or self.on_event is not None

    def _emit(self, event: Event) -> None:
        if self.sinks:
            self.sinks(event)
        if self.on_event is not None:
            self.on_event(event)

    def _add(self, run: _Run, *messages: tuple[str, Any]) -> None:
        """Append messages to the agent's conversation."""
        engine = run.target
        assert isinstance(engine, Engine)
        for role, content in messages:
            engine.add(role, content)
        self._sync(run)

    def _sync(self, run: _Run, since: int | None = None) -> None:
        """Report what changed in the conversation from `since` on (by default, what was added
        since the last report), and keep it as the run's messages."""
        messages = run.target.messages
        before, pending = run.length, run.pending
        since = min(before if since is None else since, len(messages))
        if pending is not None and since == before < len(messages) and messages[since] == pending:
            since += 1  # the reply, as reported before its step
        shown = before + (pending is not None)  # what a reader of the events holds
        run.messages, run.length, run.pending = messages, len(messages), None
        if (since < len(messages) or len(messages) != shown) and self._heard():
            self._emit(Appended(run.who, since, messages[since:], run_id=run.run_id))

    # -- one step -----------------------------------------------------------------------

    def _step(self, run: _Run, blocks: list[Any]) -> bool:
        """Step the conversation with a reply; for the engine, drive the sub-agents it started.
        Returns whether the conversation is done."""
        target = run.target
        calls = _calls(blocks)
        bad: dict[str, tuple[dict[str, Any], str]] = {}
        for call in calls:
            why = _bad_arguments(call.get("input", {}))
            if why is not None:
                bad[str(call.get("id"))] = (call, why)
        if self._heard():  # the reply is reported before its tools run, which may take long
            run.pending = {"role": "assistant", "content": blocks}
            self._emit(Appended(run.who, run.length, [run.pending], run_id=run.run_id))
        if bad:  # no tool runs on them; the engine answers "unknown tool", mended below
            blocks = [{**b, "name": "invalid arguments", "input": {}}
                      if isinstance(b, dict) and b.get("type") == "tool_use" and b.get("id") in bad else b
                      for b in blocks]
        for call in calls if self._heard() else ():
            self._emit(ToolCall(run.who, str(call.get("id")), str(call.get("name")), call.get("input", {}),
                                run_id=run.run_id))
        start = time.perf_counter()
        since = run.length
        # MCP servers' progress and log lines while the calls run, unless the engine's owner hears them.
        hearing = target if (isinstance(target, Engine) and calls and (self.sinks or self.on_event is not None)
                             and target.on_tool_progress is None) else None
        if hearing is not None:
            hearing.on_tool_progress = lambda i, n, p, t, m: self._emit(
                ToolProgress(run.who, i, n, p, t, m, run_id=run.run_id))
        try:
            done = target.step(blocks)
        finally:
            if hearing is not None:
                hearing.on_tool_progress = None
        if isinstance(target, Engine):
            self._drive_subagents(run, calls)
            if bad:
                messages = target.messages
                self._mend(messages, bad)
                target.messages = messages
        self._sync(run, since)
        if calls and self._heard():
            results = _results(run.messages)
            for call in calls:
                result = results.get(str(call.get("id")))
                if result is not None:
                    self._emit(ToolResult(run.who, str(call.get("id")), str(call.get("name")), result["content"],
                                          bool(result.get("is_error")), time.perf_counter() - start,
                                          run_id=run.run_id))
        return done

    @staticmethod
    def _mend(messages: list[Any], bad: dict[str, tuple[dict[str, Any], str]]) -> None:
        """Give calls with unusable arguments back their names and their own error results."""
        for message in reversed(messages):
            content = message.get("content") if isinstance(message, dict) else None
            if not isinstance(content, list):
                continue
            for block in content:
                if not isinstance(block, dict) or block.get("type") not in ("tool_use", "tool_result"):
                    continue
                if block["type"] == "tool_use" and block.get("id") in bad:
                    block.update(bad[block["id"]][0])
                elif block["type"] == "tool_result" and block.get("tool_use_id") in bad:
                    block["content"] = bad[block["tool_use_id"]][1]
                    block["is_error"] = True
            if message.get("role") == "assistant":
                return

    # -- sub-agents ---------------------------------------------------------------------

    def _drive_subagents(self, run: _Run, calls: list[dict[str, Any]]) -> None:
        engine = run.target
        active = engine.active_subagents() if calls and isinstance(engine, Engine) else []
        if not active:
            return
        by_task: dict[str, dict[str, Any]] = {}
        for call in calls:
            task = call.get("input", {})
            task = task.get("task", json.dumps(task, separators=(",", ":"))) if isinstance(task, dict) else task
            by_task.setdefault(str(task), call)
        for sub in active:
            first = sub.messages[0].get("content") if sub.messages else None
            call = by_task.pop(str(first), {})
            self._run(_Run(sub, sub.model, str(call.get("name", "sub-agent")), run), str(first),
                      str(call["id"]) if "id" in call else None)


def _released(engine: Engine, fn: Callable[..., Any], *args: Any) -> Any:
    """fn(*args) with `engine.release_gil` on, whatever its own setting: the event loop
    keeps running while native tools work."""
    saved = engine.release_gil
    engine.release_gil = True  # raises "Engine is busy" while another thread steps it
    try:
        return fn(*args)
    finally:
        engine.release_gil = saved


async def astep(engine: Engine, reply: Any) -> bool:
    """`engine.step(reply)` in a worker thread, with `release_gil` in force for the step;
    `reply` may be a `Reply` or content."""
    import asyncio

    content = reply.content if isinstance(reply, Reply) else to_plain(reply)
    return await asyncio.to_thread(_released, engine, engine.step, content)
