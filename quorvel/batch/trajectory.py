"""A task's trajectory: every event of its run, one JSON line each (`quorvel.events.dumps`),
appended as it happens."""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable

from .. import events
from .._types import Usage
from .files import AppendFile

__all__ = ["Trajectory"]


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

    def __call__(self, event: events.Event) -> None:
        try:
            if isinstance(event, events.ToolCall):
                if event.name == "Bash" and isinstance(event.input, dict):
                    self.commands[event.id] = str(event.input.get("command", ""))
            elif isinstance(event, events.ToolResult):
                self.commands.pop(event.id, None)
            elif isinstance(event, events.ModelReply):
                self.usage += event.usage
                if self.on_tokens is not None:
                    self.on_tokens(event.usage.input_tokens, event.usage.output_tokens)
            line = events.dumps(event)
            with self.lock:
                self.file.write_line(line)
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
