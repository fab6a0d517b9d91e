"""The agent loop: ask the model, step the engine, drive sub-agents, until an answer."""

from __future__ import annotations

import inspect
import json
import os
import time
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from typing import Any

from _quorvel import Engine, SubAgent

from ._types import MODEL_TIMEOUT, Reply, Usage, to_plain
from .events import Event, ModelReply, ModelRequest, ToolCall, ToolProgress, ToolResult
from .output import FINAL_TOOL, FINAL_TOOL_DONE, NOT_CALLED, NOT_RUN, RETRY, InvalidOutput, Output

__all__ = ["Agent", "RunResult", "astep"]

INTERRUPTED = "interrupted"
TURN_LIMIT = "Error: the turn limit of {n} was reached; this call was not run."
FINAL_ANSWER = "The turn limit is reached. Give your final answer now, without calling tools."
FINAL_RESULT = f"The turn limit is reached. Give your final answer now, by calling the {FINAL_TOOL} tool."
SUB_TURN_LIMIT = "Error: the sub-agent reached the turn limit of {n} without an answer."
SUB_CUT_OFF = "Error: the sub-agent's reply was cut off at the token limit."


@dataclass
class RunResult:
    """The outcome of `Agent.run`.

    `stop_reason` is "end", "max_turns" (answered after the turn limit; `answer` is None
    when the model paused its turn at the limit), "max_tokens" (the last reply was cut off:
    `answer` is None), "refused", or "invalid_output" (with an `output_type`, the output
    failed its type after every retry: `output_errors` says why). `turns` counts the
    tool-using steps and the paused turns sent back.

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


def close_open_calls(engine: Engine, text: str, extra: list[dict[str, Any]] | None = None) -> bool:
    """Answer each tool_use of a last assistant message that has no results yet.

    Keeps the conversation acceptable to the APIs after an early exit. Returns whether
    a result message was added.
    """
    messages = engine.messages
    last = messages[-1] if messages else None
    if not isinstance(last, dict) or last.get("role") != "assistant":
        return False
    calls = _calls(_blocks(last.get("content")))
    if not calls:
        return False
    results: list[dict[str, Any]] = [{"content": text, "is_error": True, "tool_use_id": c.get("id", ""),
                                      "type": "tool_result"} for c in calls]
    engine.add("user", results + (extra or []))
    return True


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
    """

    def __init__(self, model: Callable[..., Any], system_prompt: str = "", *, engine: Engine | None = None,
                 max_turns: int = 50, on_event: Callable[[Event], None] | None = None,
                 model_timeout: float | None = 600.0, output_type: Any = None, output_retries: int = 2,
                 cwd: str | os.PathLike[str] | None = None) -> None:
        if model_timeout is not None and (isinstance(model_timeout, bool) or not isinstance(model_timeout, (int, float))
                                          or not model_timeout > 0):
            raise ValueError(f"model_timeout must be a number of seconds above 0, or None; got {model_timeout!r}")
        if isinstance(output_retries, bool) or not isinstance(output_retries, int) or output_retries < 0:
            raise ValueError(f"output_retries must be an integer of 0 or more; got {output_retries!r}")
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
        self.model_timeout = model_timeout
        self._styles: dict[int, bool] = {}
        self._usage = Usage()
        self._pauses = 0

    def __repr__(self) -> str:
        return f"Agent(model={self.model!r}, max_turns={self.max_turns})"

    # -- the run ------------------------------------------------------------------------

    def run(self, task: str) -> RunResult:
        """Add `task` to the conversation and run until the model answers.

        The conversation carries on from earlier runs. Whatever ends the run, every
        tool_use in it has its result; a KeyboardInterrupt propagates after the
        unanswered calls got "interrupted" results.
        """
        engine = self.engine
        self._begin(task)
        self._usage = Usage()
        self._pauses = 0
        messages = engine.messages
        paused: list[Any] = []  # a turn the model paused: sent back, and kept once it is whole
        retries = 0
        try:
            while True:  # the tools are read each turn: an MCP server may change its list
                sent = [*messages, {"role": "assistant", "content": paused}] if paused else messages
                reply = self._ask_for_output(sent, engine.tool_schemas())
                blocks, paused = paused + _blocks(reply.content), []
                if reply.stop_reason == "max_tokens":
                    engine.add("assistant", _without_calls(blocks))
                    return self._result(None, "max_tokens")
                if reply.stop_reason == "pause_turn":
                    if self._at_turn_limit():
                        engine.add("assistant", _without_calls(blocks))
                        return self._result(None, "max_turns")
                    self._pauses += 1
                    paused = blocks
                    continue
                taken = self._take_output(blocks) if reply.stop_reason != "refused" else None
                if taken is not None:
                    value, errors, answer = taken
                    if errors is None:
                        return self._result(answer, "end", value)
                    if retries >= self.output_retries:
                        return self._result(None, "invalid_output", errors=errors)
                    retries += 1
                    if engine.messages[-1].get("role") == "assistant":  # a tool's result says it otherwise
                        engine.add("user", [{"type": "text", "text": RETRY.format(errors=errors)}])
                    messages = engine.messages
                    continue
                if _calls(blocks) and self._at_turn_limit():
                    engine.add("assistant", blocks)
                    return self._final_answer(self.max_turns)
                try:
                    done, messages = self._step(engine, blocks, "")
                except ValueError as e:
                    if not str(e).startswith("Max turns"):  # the engine's own limit
                        raise
                    return self._final_answer(engine.max_turns)
                if done:
                    return self._result(engine.last_answer,
                                        "refused" if reply.stop_reason == "refused" else "end")
        except BaseException as e:
            for sub in engine.active_subagents():
                sub.reset()
            close_open_calls(engine, INTERRUPTED if isinstance(e, KeyboardInterrupt) else f"Error: {e}")
            raise

    async def arun(self, task: str) -> RunResult:
        """`run` in a worker thread, with the engine's `release_gil` in force meanwhile."""
        import asyncio

        return await asyncio.to_thread(_released, self.engine, self.run, task)

    def _begin(self, task: str) -> None:
        engine = self.engine
        messages = engine.messages
        if engine.done or engine.turn_count:  # a finished conversation goes on, its counters anew
            engine.reset()
            engine.messages = messages
        last = messages[-1] if messages else None
        if isinstance(last, dict) and last.get("role") == "user" and isinstance(last.get("content"), list):
            # after an interrupted run: one user turn, as the APIs want them alternating
            messages[-1] = {**last, "content": last["content"] + [{"type": "text", "text": task}]}
            engine.messages = messages
        else:
            engine.add("user", task)

    def _at_turn_limit(self) -> bool:
        return 0 < self.max_turns <= self.engine.turn_count + self._pauses

    def _result(self, answer: str | None, stop_reason: str, output: Any = None,
                errors: str | None = None) -> RunResult:
        return RunResult(answer, self.engine.messages, self._usage, self.engine.turn_count + self._pauses,
                         stop_reason, output, errors)

    def _final_answer(self, limit: int) -> RunResult:
        """At the turn limit: close the open calls and ask once more, without tools (but the
        final-answer tool, when the output comes through it)."""
        engine = self.engine
        by_tool = self.output is not None and not self._native()
        close_open_calls(engine, TURN_LIMIT.format(n=limit),
                         [{"type": "text", "text": FINAL_RESULT if by_tool else FINAL_ANSWER}])
        reply = self._ask_for_output(engine.messages, [])
        if reply.stop_reason == "max_tokens":
            engine.add("assistant", _without_calls(_blocks(reply.content)))
            return self._result(None, "max_tokens")
        taken = self._take_output(_blocks(reply.content)) if reply.stop_reason != "refused" else None
        if taken is not None:
            value, errors, answer = taken
            return self._result(answer if errors is None else None, "max_turns", value, errors)
        engine.step(_without_calls(_blocks(reply.content)))
        return self._result(engine.last_answer, "max_turns")

    # -- typed output ---------------------------------------------------------------------

    def _native(self) -> bool:
        return bool(getattr(self.model, "native_output", False))

    def _ask_for_output(self, messages: list[Any], tools: list[Any]) -> Reply:
        """One call of the agent's own model, asked for the output type when there is one."""
        output = self.output
        if output is None:
            return self._ask(self.model, "", self.engine.system_prompt, messages, tools)
        if self._native():
            return self._ask(self.model, "", self.engine.system_prompt, messages, tools, output=output.native())
        return self._ask(self.model, "", self.engine.system_prompt, messages, [*tools, output.tool()])

    def _take_output(self, blocks: list[Any]) -> tuple[Any, str | None, str | None] | None:
        """A reply that gives the output, or fails to: record it and return (value, errors,
        answer text). None for a reply that goes on with other tools, or without an output type.

        A final-answer call is answered in the conversation, as is every other call of its
        reply (not run); an answer in text is kept only when it is the output, or when
        retrying (the caller then adds the errors).
        """
        output, engine = self.output, self.engine
        if output is None:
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
            engine.add("assistant", blocks)
            engine.add("user", results)
            return value, errors, json.dumps(finals[0].get("input"), ensure_ascii=False)
        if calls:
            return None
        text = _text(blocks) or ""
        try:
            if not self._native():
                raise InvalidOutput(NOT_CALLED)
            value = output.parse(text)
        except InvalidOutput as e:
            engine.add("assistant", blocks)
            return None, e.errors, text
        engine.step(blocks)
        return value, None, text

    # -- one model call -----------------------------------------------------------------

    def _ask(self, model: Any, who: str, system_prompt: str, messages: list[Any], tools: list[Any],
             with_system: Callable[[], list[Any]] | None = None, output: dict[str, Any] | None = None) -> Reply:
        emit = self.on_event
        if emit:
            emit(ModelRequest(who, len(messages), len(tools)))
        start = time.perf_counter()
        token = MODEL_TIMEOUT.set(self.model_timeout)
        try:
            if with_system is not None and not self._three_arguments(model):
                raw = model(with_system(), tools)  # a sub-agent model of the (messages, tools) kind
            elif output is not None:
                raw = model(system_prompt, messages, tools, output=output)
            else:
                raw = model(system_prompt, messages, tools)
        finally:
            MODEL_TIMEOUT.reset(token)
        if isinstance(raw, Reply):
            reply = Reply(to_plain(raw.content), raw.stop_reason, raw.usage)
        else:
            reply = Reply(to_plain(raw))
        if not reply.usage.requests:  # a model of the user's that does not count its calls
            reply.usage = replace(reply.usage, requests=1)
        self._usage += reply.usage
        if reply.stop_reason is None:
            reply.stop_reason = "tool_use" if _calls(_blocks(reply.content)) else "end"
        if emit:
            emit(ModelReply(who, reply.stop_reason, reply.usage, time.perf_counter() - start))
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

    # -- one step -----------------------------------------------------------------------

    def _step(self, target: Engine | SubAgent, blocks: list[Any], who: str) -> tuple[bool, list[Any]]:
        """Step `target` with a reply; for the engine, drive the sub-agents it started.

        Returns whether the conversation is done, and its messages after the step.
        """
        calls = _calls(blocks)
        bad: dict[str, tuple[dict[str, Any], str]] = {}
        for call in calls:
            why = _bad_arguments(call.get("input", {}))
            if why is not None:
                bad[str(call.get("id"))] = (call, why)
        if bad:  # no tool runs on them; the engine answers "unknown tool", mended below
            blocks = [{**b, "name": "invalid arguments", "input": {}}
                      if isinstance(b, dict) and b.get("type") == "tool_use" and b.get("id") in bad else b
                      for b in blocks]
        emit = self.on_event
        if emit:
            for call in calls:
                emit(ToolCall(who, str(call.get("id")), str(call.get("name")), call.get("input", {})))
        start = time.perf_counter()
        # MCP servers' progress and log lines while the calls run, unless the engine's owner hears them.
        hearing = target if isinstance(target, Engine) and calls and target.on_tool_progress is None else None
        if hearing is not None and emit is not None:
            sink = emit
            hearing.on_tool_progress = lambda i, n, p, t, m: sink(ToolProgress(who, i, n, p, t, m))
        try:
            done = target.step(blocks)
        finally:
            if hearing is not None:
                hearing.on_tool_progress = None
        if isinstance(target, Engine):
            self._drive_subagents(target, calls)
            messages = target.messages
            if bad:
                self._mend(messages, bad)
                target.messages = messages
        else:
            messages = target.messages
        if calls and emit:
            results = _results(messages)
            for call in calls:
                result = results.get(str(call.get("id")))
                if result is not None:
                    emit(ToolResult(who, str(call.get("id")), str(call.get("name")), result["content"],
                                    bool(result.get("is_error")), time.perf_counter() - start))
        return done, messages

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

    def _drive_subagents(self, engine: Engine, calls: list[dict[str, Any]]) -> None:
        active = engine.active_subagents() if calls else []
        if not active:
            return
        names = {}
        for call in calls:
            task = call.get("input", {})
            task = task.get("task", json.dumps(task, separators=(",", ":"))) if isinstance(task, dict) else task
            names[task] = str(call.get("name"))
        for sub in active:
            first = sub.messages[0].get("content") if sub.messages else None
            self._run_subagent(sub, names.get(str(first), "sub-agent"))

    def _run_subagent(self, sub: SubAgent, who: str) -> None:
        model = sub.model
        tools = sub.tool_schemas()
        messages = sub.messages
        turns = 0
        paused: list[Any] = []
        while True:
            extra = [{"role": "assistant", "content": paused}] if paused else []
            reply = self._ask(model, who, sub.system_prompt, messages + extra, tools,
                              with_system=lambda: sub.messages_with_system + extra)
            blocks, paused = paused + _blocks(reply.content), []
            if reply.stop_reason == "max_tokens":
                sub.step([{"type": "text", "text": SUB_CUT_OFF}])
                return
            if (_calls(blocks) or reply.stop_reason == "pause_turn") and 0 < self.max_turns <= turns:
                sub.step([{"type": "text", "text": SUB_TURN_LIMIT.format(n=turns)}])
                return
            if reply.stop_reason == "pause_turn":
                paused = blocks
                turns += 1
                continue
            done, messages = self._step(sub, blocks, who)
            if done:
                return
            turns += 1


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
