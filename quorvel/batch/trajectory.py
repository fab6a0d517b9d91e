"""A task's trajectory: every event of its run, one JSON line each, written as it happens.

This module is the one place that knows the shape of the agent's events: `record` turns an
event into a tagged JSON object, `usage` reads the tokens a model reply reports.
"""

from __future__ import annotations

import dataclasses
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from .._types import Usage, to_plain
from .files import AppendFile

__all__ = ["Trajectory", "record"]


def _plain(value: Any) -> Any:
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: _plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    return to_plain(value)


def record(event: Any) -> dict[str, Any]:
    """An event as a JSON object with a type tag; an event that writes itself is taken whole."""
    to_json = getattr(event, "to_json", None)
    if callable(to_json):
        value = to_json()
        if isinstance(value, str):
            import json

            value = json.loads(value)
        if isinstance(value, dict):
            return value
    out: dict[str, Any] = {"type": type(event).__name__, "time": time.time()}
    if dataclasses.is_dataclass(event):
        for f in dataclasses.fields(event):
            out[f.name] = _plain(getattr(event, f.name))
    else:
        out["value"] = repr(event)
    return out


def usage(event: Any) -> Usage | None:
    """The tokens of a model reply, None for any other event."""
    if type(event).__name__ != "ModelReply":
        return None
    value = getattr(event, "usage", None)
    return value if isinstance(value, Usage) else None


class Trajectory:
    """The sink that appends each event to the task's file; it never raises into the run. It
    also keeps the run's token count and the Bash commands in flight, which the runner needs
    when it ends the task early."""

    def __init__(self, path: str, on_tokens: Callable[[int, int], None] | None = None) -> None:
        self.file = AppendFile(path)
        self.usage = Usage()
        self.commands: dict[str, str] = {}  # tool_use id -> Bash command running
        self.on_tokens = on_tokens
        self.failed = False
        self.lock = threading.Lock()

    def __call__(self, event: Any) -> None:
        try:
            line = record(event)
            kind = line.get("type")
            if kind == "ToolCall" and line.get("name") == "Bash" and isinstance(line.get("input"), dict):
                self.commands[str(line.get("id"))] = str(line["input"].get("command", ""))
            elif kind == "ToolResult":
                self.commands.pop(str(line.get("id")), None)
            spent = usage(event)
            if spent is not None:
                self.usage += spent
                if self.on_tokens is not None:
                    self.on_tokens(spent.input_tokens, spent.output_tokens)
            with self.lock:
                self.file.write(line)
        except Exception as e:  # a full disk must not end the task
            if not self.failed:
                self.failed = True
                print(f"quorvel.batch: trajectory {self.file.path}: {e}", file=sys.stderr)

    def close(self) -> None:
        with self.lock:
            try:
                self.file.close()
            except OSError:
                pass
