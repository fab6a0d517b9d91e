"""The events of a run: what an `Agent` reports while it works, and what a trajectory holds.

One format, versioned as `FORMAT`. Every event names `agent`, who acted ("" for the agent
itself, the registered name for a sub-agent), and carries two keyword fields: `run_id`, the
run it belongs to (a sub-agent's run has its own, and its `RunStart` names the parent run
and the tool call that started it), and `time`, when it happened (seconds since the epoch).

A run is `RunStart`, then for each turn `ModelRequest`, `TextDelta`s when the model streams,
`ModelReply`, and for each tool call `ToolCall`, `ToolProgress`s, `ToolResult`; `Appended`
whenever the conversation changed; and `RunEnd`. Replaying a run's `Appended` events on its
`RunStart.messages` gives exactly the engine's conversation at its end (see `replay`).

`to_json` and `from_json` turn an event into a JSON object with a "type" tag and back; a
trajectory file holds one such object per line.
"""

from __future__ import annotations

import json
import sys
import time as _time
from collections.abc import Callable, Iterable
from dataclasses import KW_ONLY, dataclass, field, fields
from typing import Any

from ._types import Usage

__all__ = ["FORMAT", "Appended", "Event", "Fanout", "ModelReply", "ModelRequest", "RunEnd", "RunStart", "TextDelta",
           "ToolCall", "ToolProgress", "ToolResult", "dumps", "from_json", "replay", "to_json"]

FORMAT = "quorvel-events/1"
_VERSION = 1


@dataclass(frozen=True, slots=True)
class RunStart:
    """A run begins: `messages` is the conversation as the run found it (the task comes
    next, in an `Appended`), `tools` the schemas offered, `model` the model's name."""

    agent: str
    task: str
    system_prompt: str
    tools: list[Any]
    model: str
    messages: list[Any]
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)
    parent_run_id: str | None = None
    parent_call_id: str | None = None
    format: str = FORMAT


@dataclass(frozen=True, slots=True)
class ModelRequest:
    """A model call: it is sent the first `messages` messages of the conversation (and the
    paused turn's content, when the model paused) with `tools` tools."""

    agent: str
    messages: int  # messages sent
    tools: int  # tools offered
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)
    model: str = ""


@dataclass(frozen=True, slots=True)
class TextDelta:
    """A piece of a streamed reply's text."""

    agent: str
    text: str
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)


@dataclass(frozen=True, slots=True)
class ModelReply:
    agent: str
    stop_reason: str | None
    usage: Usage
    seconds: float
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)
    content: list[Any] = field(default_factory=list)
    model: str = ""


@dataclass(frozen=True, slots=True)
class ToolCall:
    agent: str
    id: str
    name: str
    input: Any
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)


@dataclass(frozen=True, slots=True)
class ToolProgress:
    """Progress or a log line that a running tool (an MCP server's) reported."""

    agent: str
    id: str
    name: str
    progress: float | None
    total: float | None
    message: str
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)


@dataclass(frozen=True, slots=True)
class ToolResult:
    """`seconds` runs from the start of the step that ran the call to its result."""

    agent: str
    id: str
    name: str
    content: Any
    is_error: bool
    seconds: float
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)


@dataclass(frozen=True, slots=True)
class Appended:
    """The conversation changed: from `index` on, it now holds `messages`.

    Mostly messages added at the end (`index` is the length before); a change to the last
    messages (a task folded into a trailing user turn, a mended call) gives their new form.
    """

    agent: str
    index: int
    messages: list[Any]
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)


@dataclass(frozen=True, slots=True)
class RunEnd:
    """A run ended: `stop_reason` as `RunResult` has it, or None when `error` ended it
    (the exception's type and text; "KeyboardInterrupt" for a Ctrl-C)."""

    agent: str
    stop_reason: str | None
    answer: str | None
    usage: Usage
    turns: int
    error: str | None = None
    _: KW_ONLY
    run_id: str = ""
    time: float = field(default_factory=_time.time)
    seconds: float = 0.0


Event = RunStart | ModelRequest | TextDelta | ModelReply | ToolCall | ToolProgress | ToolResult | Appended | RunEnd

_TYPES: dict[str, type[Any]] = {cls.__name__: cls for cls in (RunStart, ModelRequest, TextDelta, ModelReply, ToolCall,
                                                             ToolProgress, ToolResult, Appended, RunEnd)}


def _usage_json(usage: Usage) -> dict[str, Any]:
    return {f.name: getattr(usage, f.name) for f in fields(usage)}


def to_json(event: Event) -> dict[str, Any]:
    """The event as a JSON object: {"type": ..., "v": 1, its fields...}."""
    out: dict[str, Any] = {"type": type(event).__name__, "v": _VERSION}
    for f in fields(event):
        if f.name == "_":
            continue
        value = getattr(event, f.name)
        out[f.name] = _usage_json(value) if isinstance(value, Usage) else value
    return out


def dumps(event: Event) -> str:
    """The event as one line of JSON (anything that is not JSON is kept as its text)."""
    return json.dumps(to_json(event), ensure_ascii=False, separators=(",", ":"), default=str)


def from_json(value: dict[str, Any]) -> Event:
    """An event back from `to_json`'s object. Fields this version does not know are ignored;
    an unknown type raises ValueError."""
    cls = _TYPES.get(value.get("type", "")) if isinstance(value, dict) else None
    if cls is None:
        raise ValueError(f"not a quorvel event: {str(value)[:200]}")
    known = {f.name for f in fields(cls) if f.name != "_"}
    kwargs = {k: v for k, v in value.items() if k in known}
    if isinstance(kwargs.get("usage"), dict):
        usage_fields = {f.name for f in fields(Usage)}
        kwargs["usage"] = Usage(**{k: v for k, v in kwargs["usage"].items() if k in usage_fields})
    event: Event = cls(**kwargs)
    return event


def replay(events: Iterable[Event], run_id: str | None = None) -> list[Any]:
    """The conversation that a run's events leave: its `RunStart.messages`, then each of its
    `Appended` in turn. `run_id` picks the run; by default the first run met."""
    messages: list[Any] = []
    for event in events:
        if run_id is None and isinstance(event, RunStart):
            run_id = event.run_id
        if event.run_id != run_id:
            continue
        if isinstance(event, RunStart):
            messages = list(event.messages)
        elif isinstance(event, Appended):
            messages[event.index:] = event.messages
    return messages


class Fanout:
    """Hands each event to every sink in turn.

    A sink is a callable taking an event; its optional `close()` is called by `close`. A sink
    that raises is reported once (through `report`, by default on stderr) and goes on
    receiving events: a sink never ends a run.
    """

    def __init__(self, sinks: Iterable[Callable[[Event], None]] = (),
                 report: Callable[[str], None] | None = None) -> None:
        self.sinks: list[Callable[[Event], None]] = list(sinks)
        self.report = report or (lambda text: print(text, file=sys.stderr))
        self._failed: set[int] = set()

    def add(self, sink: Callable[[Event], None]) -> None:
        self.sinks.append(sink)

    def __bool__(self) -> bool:
        return bool(self.sinks)

    def __call__(self, event: Event) -> None:
        for sink in self.sinks:
            try:
                sink(event)
            except Exception as e:
                self._failed_once(sink, e)

    def close(self) -> None:
        for sink in self.sinks:
            close = getattr(sink, "close", None)
            if callable(close):
                try:
                    close()
                except Exception as e:
                    self._failed_once(sink, e)

    def _failed_once(self, sink: Callable[[Event], None], error: Exception) -> None:
        if id(sink) in self._failed:
            return
        self._failed.add(id(sink))
        try:
            self.report(f"quorvel: the event sink {sink!r} raised {type(error).__name__}: {error} "
                        "(reported once; the run goes on)")
        except Exception:
            pass
