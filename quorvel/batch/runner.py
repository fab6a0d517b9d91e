"""`batch.run`: settle what is left to do, start the executor, append each result line."""

from __future__ import annotations

import os
import pickle
import platform
import sys
import time
from collections.abc import Callable, Iterable
from datetime import datetime, timezone
from typing import Any

from .episode import Plan
from .executors import run_local, run_ray
from .files import AppendFile, read_results, write_json
from .progress import STATUSES, Progress, Report
from .tasks import Task

__all__ = ["run"]

FORMAT = "quorvel-batch/1"


def _name(fn: Callable[..., Any] | None) -> str | None:
    if fn is None:
        return None
    return f"{getattr(fn, '__module__', '?')}.{getattr(fn, '__qualname__', type(fn).__name__)}"


def _versions(executor: str) -> dict[str, str]:
    from _quorvel import __version__

    found = {"quorvel": __version__, "python": platform.python_version(), "platform": platform.platform()}
    if executor == "ray":
        from importlib import metadata

        try:
            found["ray"] = metadata.version("ray")
        except metadata.PackageNotFoundError:
            pass
    return found


def run(tasks: Iterable[Task], make_agent: Callable[..., Any], out: str | os.PathLike[str], *,
        concurrency: int = 8, executor: str = "local", timeout: float | None = 1800, retries: int = 0,
        verify: Callable[..., Any] | None = None, keep_workspaces: bool | str = "failed", sandbox: bool = True,
        retry_failed: bool = False, progress: bool = True, processes: int | None = None) -> Report:
    """Run every task with an agent from `make_agent(task, workspace)`; see the README's Batch
    section. Returns when every task has its line in `out`/results.jsonl."""
    tasks = list(tasks)
    for task in tasks:
        if not isinstance(task, Task):
            raise TypeError(f"tasks must be batch.Task objects, got {type(task).__name__}")
    ids = [t.id for t in tasks]
    if len(set(ids)) != len(ids):
        twice = sorted({i for i in ids if ids.count(i) > 1})
        raise ValueError(f"task ids must be unique: {', '.join(twice[:5])} more than once")
    if not isinstance(concurrency, int) or concurrency < 1:
        raise ValueError("concurrency must be 1 or more")
    if executor not in ("local", "ray"):
        raise ValueError(f'executor must be "local" or "ray", not {executor!r}')
    if timeout is not None and not timeout > 0:
        raise ValueError("timeout must be above 0 seconds, or None")
    if not isinstance(retries, int) or retries < 0:
        raise ValueError("retries must be 0 or more")
    if keep_workspaces not in (True, False, "failed", "all", "none"):
        raise ValueError('keep_workspaces must be True, False or "failed"')
    keep: bool | str = True if keep_workspaces == "all" else False if keep_workspaces == "none" else keep_workspaces
    for what, fn in (("make_agent", make_agent), ("verify", verify)):
        if fn is None:
            continue
        try:
            pickle.dumps(fn)
        except Exception as e:
            raise ValueError(f"{what} must be a top-level function, which other processes can import: "
                             f"{type(e).__name__}: {e}") from None

    out = os.path.abspath(out)
    for kind in ("workspaces", "trajectories", "patches"):
        os.makedirs(os.path.join(out, kind), exist_ok=True)
    results_path = os.path.join(out, "results.jsonl")
    previous = read_results(results_path)
    todo = [t for t in tasks if t.id not in previous or (retry_failed and previous[t.id].get("status") != "done")]
    todo_ids = {t.id for t in todo}
    lines = {t.id: previous[t.id] for t in tasks if t.id in previous and t.id not in todo_ids}
    write_json(os.path.join(out, "manifest.json"), {
        "format": FORMAT, "started": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        "settings": {"concurrency": concurrency, "executor": executor, "timeout": timeout, "retries": retries,
                     "keep_workspaces": keep, "sandbox": sandbox, "retry_failed": retry_failed,
                     "make_agent": _name(make_agent), "verify": _name(verify), "argv": sys.argv},
        "versions": _versions(executor), "tasks": ids, "skipped": sorted(lines)})

    plan = Plan(out, make_agent, verify, timeout, retries, keep, sandbox)
    counts = {s: 0 for s in STATUSES}
    for line in lines.values():
        counts[line.get("status", "error")] = counts.get(line.get("status", "error"), 0) + 1
    shown = Progress(len(tasks), len(todo), counts, progress)
    results = AppendFile(results_path, sync=True)
    start = time.monotonic()
    report = None

    def ended(line: dict[str, Any]) -> None:
        results.write(line)
        lines[line["id"]] = line
        shown.ended(line)
        shown.tick()

    try:
        if todo:
            if executor == "ray":
                run_ray(todo, plan, concurrency, lambda t: shown.started(t.id), ended, shown.tick)
            else:
                run_local(todo, plan, concurrency, processes, lambda t: shown.started(t.id), shown.add_tokens,
                          ended, shown.tick)
        final = {s: 0 for s in STATUSES}
        tokens = [0, 0]
        for line in lines.values():
            final[line.get("status", "error")] = final.get(line.get("status", "error"), 0) + 1
            usage = line.get("usage") or {}
            tokens[0] += int(usage.get("input_tokens", 0))
            tokens[1] += int(usage.get("output_tokens", 0))
        report = Report(out, results_path, len(tasks), final, len(tasks) - len(todo), tokens[0], tokens[1],
                        time.monotonic() - start, {t.id: lines[t.id] for t in tasks if t.id in lines})
        return report
    finally:
        results.close()
        shown.close(report)
