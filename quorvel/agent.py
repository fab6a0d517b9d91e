"""The agent loop: ask the model, step the engine, drive sub-agents, until an answer."""

from __future__ import annotations

import inspect
import json
import os
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from _quorvel import Engine, SubAgent

from ._types import Reply, Usage, to_plain
from .events import Event, ModelReply, ModelRequest, ToolCall, ToolResult

__all__ = ["Agent", "RunResult", "astep"]

INTERRUPTED = "interrupted"
TURN_LIMIT = "Error: the turn limit of {n} was reached; this call was not run."
FINAL_ANSWER = "The turn limit is reached. Give your final answer now, without calling tools."
SUB_TURN_LIMIT = "Error: the sub-agent reached the turn limit of {n} without an answer."
SUB_CUT_OFF = "Error: the sub-agent's reply was cut off at the token limit."


@dataclass
class RunResult:
    """The outcome of `Agent.run`.

    `stop_reason` is "end", "max_turns" (answered after the turn limit), "max_tokens"
    (the last reply was cut off: `answer` is None) or "refused".
    """

    answer: str | None
    messages: list[Any]
    usage: Usage = field(default_factory=Usage)
    turns: int = 0
    stop_reason: str = "end"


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
    with its own model. `max_turns` bounds the tool-using steps of a run (0: no bound). `cwd`, when
    given, becomes the engine's `cwd`: where its tools work.
    """

    def __init__(self, model: Callable[..., Any], system_prompt: str = "", *, engine: Engine | None = None,
                 max_turns: int = 50, on_event: Callable[[Event], None] | None = None,
                 cwd: str | os.PathLike[str] | None = None) -> None:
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
        self._styles: dict[int, bool] = {}
        self._usage = Usage()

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
        messages = engine.messages
        try:
            while True:  # the tools are read each turn: an MCP server may change its list
                reply = self._ask(self.model, "", engine.system_prompt, messages, engine.tool_schemas())
                blocks = _blocks(reply.content)
                if reply.stop_reason == "max_tokens":
                    engine.add("assistant", _without_calls(blocks))
                    return self._result(None, "max_tokens")
                if _calls(blocks) and 0 < self.max_turns <= engine.turn_count:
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

    def _result(self, answer: str | None, stop_reason: str) -> RunResult:
        return RunResult(answer, self.engine.messages, self._usage, self.engine.turn_count, stop_reason)

    def _final_answer(self, limit: int) -> RunResult:
        """At the turn limit: close the open calls and ask once more, without tools."""
        engine = self.engine
        close_open_calls(engine, TURN_LIMIT.format(n=limit), [{"type": "text", "text": FINAL_ANSWER}])
        reply = self._ask(self.model, "", engine.system_prompt, engine.messages, [])
        blocks = _without_calls(_blocks(reply.content))
        if reply.stop_reason == "max_tokens":
            engine.add("assistant", blocks)
            return self._result(None, "max_tokens")
        engine.step(blocks)
        return self._result(engine.last_answer, "max_turns")

    # -- one model call -----------------------------------------------------------------

    def _ask(self, model: Any, who: str, system_prompt: str, messages: list[Any], tools: list[Any],
             with_system: Callable[[], list[Any]] | None = None) -> Reply:
        emit = self.on_event
        if emit:
            emit(ModelRequest(who, len(messages), len(tools)))
        start = time.perf_counter()
        if with_system is not None and not self._three_arguments(model):
            raw = model(with_system(), tools)  # a sub-agent model of the (messages, tools) kind
        else:
            raw = model(system_prompt, messages, tools)
        if isinstance(raw, Reply):
            reply = Reply(to_plain(raw.content), raw.stop_reason, raw.usage)
        else:
            reply = Reply(to_plain(raw))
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
        done = target.step(blocks)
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
        while True:
            reply = self._ask(model, who, sub.system_prompt, messages, tools,
                              with_system=lambda: sub.messages_with_system)
            blocks = _blocks(reply.content)
            if reply.stop_reason == "max_tokens":
                sub.step([{"type": "text", "text": SUB_CUT_OFF}])
                return
            if _calls(blocks) and 0 < self.max_turns <= turns:
                sub.step([{"type": "text", "text": SUB_TURN_LIMIT.format(n=turns)}])
                return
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
