"""What a person sees while a batch runs: one live line on standard error (with `rich` when it
is installed and standard error is a terminal), and a table of counts at the end."""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field
from typing import Any, TextIO

__all__ = ["Progress", "Report", "STATUSES"]

STATUSES = ("done", "failed", "timeout", "error")


@dataclass
class Report:
    """The outcome of `batch.run`. `counts` has every status of `STATUSES` over all the batch's
    tasks, those that earlier runs finished included (`skipped` of them); `lines` holds the last
    result line of each task."""

    out: str
    results: str
    total: int
    counts: dict[str, int]
    skipped: int
    input_tokens: int
    output_tokens: int
    seconds: float
    lines: dict[str, dict[str, Any]] = field(default_factory=dict)

    @property
    def finished(self) -> int:
        return sum(self.counts.values())

    def table(self) -> str:
        rows = [("status", "tasks")] + [(s, str(self.counts[s])) for s in STATUSES] + [("total", str(self.total))]
        width = max(len(r[0]) for r in rows)
        text = [f"{name:<{width}}  {n:>6}" for name, n in rows]
        text.append(self.summary())
        text.append(f"results: {self.results}")
        return "\n".join(text)

    def summary(self) -> str:
        return (f"{self.input_tokens:,} tokens in, {self.output_tokens:,} out; {self.seconds:.1f} s"
                + (f"; {self.skipped} finished by an earlier run" if self.skipped else ""))

    def __str__(self) -> str:
        return self.table()


def _clock(seconds: float) -> str:
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 else \
        f"{seconds // 60:02d}:{seconds % 60:02d}"


class Progress:
    """The live line: done, failed, running, tokens and an ETA."""

    def __init__(self, total: int, todo: int, counts: dict[str, int], enabled: bool = True,
                 out: TextIO | None = None) -> None:
        self.total, self.todo = total, todo
        self.counts = dict(counts)
        self.running: set[str] = set()
        self.live_tokens: dict[str, int] = {}
        self.tokens = 0
        self.finished = 0
        self.start = time.monotonic()
        self.out = out or sys.stderr
        self.enabled = enabled
        self.last = 0.0
        self.live: Any = None
        self.console: Any = None
        if enabled and self.out.isatty():
            try:
                from rich.console import Console
                from rich.live import Live
            except ImportError:
                pass
            else:
                self.console = Console(file=self.out)
                self.live = Live(self.line(), console=self.console, refresh_per_second=4, transient=False)
                self.live.start()

    def started(self, task_id: str) -> None:
        self.running.add(task_id)

    def add_tokens(self, task_id: str, input_tokens: int, output_tokens: int) -> None:
        self.live_tokens[task_id] = self.live_tokens.get(task_id, 0) + input_tokens + output_tokens

    def ended(self, line: dict[str, Any]) -> None:
        task_id = line["id"]
        self.running.discard(task_id)
        self.live_tokens.pop(task_id, None)
        usage = line.get("usage") or {}
        self.tokens += int(usage.get("input_tokens", 0)) + int(usage.get("output_tokens", 0))
        self.counts[line["status"]] = self.counts.get(line["status"], 0) + 1
        self.finished += 1

    def line(self) -> str:
        elapsed = time.monotonic() - self.start
        left = self.todo - self.finished
        eta = _clock(elapsed / self.finished * left) if self.finished and left else "--:--"
        tokens = self.tokens + sum(self.live_tokens.values())
        return (f"{sum(self.counts.values())}/{self.total}  done {self.counts.get('done', 0)}  "
                f"failed {self.counts.get('failed', 0)}  timeout {self.counts.get('timeout', 0)}  "
                f"error {self.counts.get('error', 0)}  running {len(self.running)}  {tokens:,} tokens  "
                f"{_clock(elapsed)} elapsed  ETA {eta}")

    def tick(self, force: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if self.live is not None:
            self.live.update(self.line())
        elif self.out.isatty():
            if force or now - self.last >= 0.25:
                self.out.write("\r\x1b[K" + self.line())
                self.out.flush()
                self.last = now
        elif force or now - self.last >= 10:  # a log file gets a line now and then
            print(self.line(), file=self.out, flush=True)
            self.last = now

    def close(self, report: Report | None) -> None:
        if not self.enabled:
            return
        if self.live is not None:
            self.live.update(self.line())
            self.live.stop()
        else:
            self.tick(force=True)
            if self.out.isatty():
                self.out.write("\n")
        if report is None:
            return
        if self.console is not None:
            from rich.table import Table

            table = Table(title="quorvel batch")
            table.add_column("status")
            table.add_column("tasks", justify="right")
            for status in STATUSES:
                table.add_row(status, str(report.counts[status]))
            table.add_row("total", str(report.total))
            self.console.print(table)
            self.console.print(report.summary(), highlight=False)
            self.console.print(f"results: {report.results}", highlight=False)
        else:
            print(report.table(), file=self.out, flush=True)
