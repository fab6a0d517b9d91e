"""One task from start to result line: workspace, agent, run under its deadline, patch, score.

The same coroutine runs in a local worker process and in a Ray task. A task's failure ends up
in its result line, never in the batch.
"""

from __future__ import annotations

import asyncio
import contextvars
import os
import shutil
import signal
import threading
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from .._types import MODEL_TIMEOUT, ModelTimeout
from ..models._base import Model
from .tasks import Task, diff, materialise
from .trajectory import Trajectory

__all__ = ["Plan", "TaskTimeout", "episode"]

GRACE_SECONDS = 10.0  # how long a timed-out run may take to wind down before it is left behind
TIME_UP = "Error: the task's time is up; this call was not run."


class TaskTimeout(Exception):
    """The task's time ran out."""


@dataclass(frozen=True)
class Plan:
    """What every task of a batch shares; it travels to the workers once."""

    out: str
    make_agent: Callable[..., Any]
    verify: Callable[..., Any] | None = None
    timeout: float | None = None
    retries: int = 0
    keep_workspaces: bool | str = "failed"
    sandbox: bool = True

    def path(self, kind: str, task_id: str, suffix: str = "") -> str:
        return os.path.join(self.out, kind, task_id + suffix)


class Guard:
    """The task's deadline, seen by its model and its tools."""

    def __init__(self, timeout: float | None) -> None:
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.expired = threading.Event()

    def check(self) -> None:
        if self.expired.is_set() or (self.deadline is not None and time.monotonic() >= self.deadline):
            self.expired.set()
            raise TaskTimeout()

    def model(self, model: Callable[..., Any]) -> Callable[..., Any]:
        """`model`, which raises TaskTimeout once the time is up, also during a call: the call is
        made on a thread of its own and left behind when the deadline passes."""
        if self.deadline is None:
            return model
        return _Deadlined(self, model)

    def permission(self, hook: Callable[[str, Any], Any] | None) -> Callable[[str, Any], Any]:
        def check(name: str, tool_input: Any) -> Any:
            if self.expired.is_set():
                return TIME_UP
            return hook(name, tool_input) if hook is not None else None
        return check


class _Deadlined:
    """A model under a task's deadline. What the model takes (a typed answer's schema:
    `native_output`, and the options of a call) passes through."""

    def __init__(self, guard: Guard, model: Callable[..., Any]) -> None:
        self.guard = guard
        self.model = model
        self.native_output = bool(getattr(model, "native_output", False))

    def __call__(self, system_prompt: Any, messages: Any, tools: Any, **options: Any) -> Any:
        self.guard.check()
        if isinstance(self.model, Model):
            return self.bounded(system_prompt, messages, tools, **options)
        box: list[Any] = []
        done = threading.Event()

        def ask() -> None:
            try:
                box.append((True, self.model(system_prompt, messages, tools, **options)))
            except BaseException as e:
                box.append((False, e))
            finally:
                done.set()

        context = contextvars.copy_context()  # the agent's settings for the call: its time-out, its events
        threading.Thread(target=context.run, args=(ask,), daemon=True, name="quorvel-model-call").start()
        while not done.wait(0.05):
            self.guard.check()
        ok, value = box[0]
        if not ok:
            raise value
        return value

    def bounded(self, system_prompt: Any, messages: Any, tools: Any, **options: Any) -> Any:
        """A model of this package keeps a time-out on the bytes it reads: the call is given the
        time the task has left as its own, on this thread."""
        deadline = self.guard.deadline
        assert deadline is not None
        limit = MODEL_TIMEOUT.get()
        left = max(deadline - time.monotonic(), 0.001)
        token = MODEL_TIMEOUT.set(left if limit is None else min(limit, left))
        try:
            return self.model(system_prompt, messages, tools, **options)
        except ModelTimeout:
            self.guard.check()  # the task's time, not the model's own, ran out: TaskTimeout
            raise
        finally:
            MODEL_TIMEOUT.reset(token)


# The runs in flight in this process, for telling apart the Bash commands of two tasks.
_RUNNING: dict[str, Trajectory] = {}


def _stat(pid: str) -> tuple[int, int]:
    with open(f"/proc/{pid}/stat", "rb") as f:
        fields = f.read().rsplit(b")", 1)[1].split()
    return int(fields[1]), int(fields[2])  # parent, process group


def kill_processes(workspace: str, task_id: str) -> int:
    """Kill what the task started: every process whose directory lies in its workspace, and
    the shells of its Bash calls in flight (with their process groups). Returns how many."""
    root = os.path.realpath(workspace)
    mine = set((_RUNNING[task_id].commands.values()) if task_id in _RUNNING else ())
    others = {c for key, t in list(_RUNNING.items()) if key != task_id for c in list(t.commands.values())}
    me, killed = os.getpid(), 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
            hit = cwd == root or cwd.startswith(root + os.sep)
            parent, group = _stat(pid)
            if not hit and parent == me and mine:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                command = os.fsdecode(argv[2]) if len(argv) > 2 and argv[:2] == [b"sh", b"-c"] else None
                hit = command in mine and command not in others
            if hit:
                if group == int(pid):
                    os.killpg(group, signal.SIGKILL)
                else:
                    os.kill(int(pid), signal.SIGKILL)
                killed += 1
        except (OSError, ValueError, IndexError):
            continue
    return killed


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def _fields(value: Any) -> dict[str, Any]:
    import dataclasses

    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: getattr(value, f.name) for f in dataclasses.fields(value)}
    return dict(vars(value)) if hasattr(value, "__dict__") else {}


async def episode(task: Task, plan: Plan, on_tokens: Callable[[int, int], None] | None = None) -> dict[str, Any]:
    """Run `task` with its retries; the result line."""
    start = time.monotonic()
    attempts = 0
    while True:
        attempts += 1
        line = await _attempt(task, plan, on_tokens)
        if line["status"] != "error" or attempts > plan.retries:
            break
    line["attempts"] = attempts
    line["seconds"] = round(time.monotonic() - start, 3)
    workspace = plan.path("workspaces", task.id)
    keep = plan.keep_workspaces
    if keep is False or keep == "none" or (keep == "failed" and line["status"] == "done"):
        await asyncio.to_thread(_remove, workspace)
        line["workspace"] = None
    else:
        line["workspace"] = workspace if os.path.isdir(workspace) else None
    return line


async def _attempt(task: Task, plan: Plan, on_tokens: Callable[[int, int], None] | None) -> dict[str, Any]:
    workspace = plan.path("workspaces", task.id)
    trajectory_path = plan.path("trajectories", task.id, ".jsonl")
    for stale in (workspace, trajectory_path, plan.path("patches", task.id, ".diff")):
        _remove(stale)
    line: dict[str, Any] = {"id": task.id, "status": "error", "stop_reason": None, "answer": None, "turns": 0,
                            "usage": {}, "seconds": 0.0, "score": None, "error": None}
    trajectory = Trajectory(trajectory_path, on_tokens)
    _RUNNING[task.id] = trajectory
    engine = None
    try:
        await asyncio.to_thread(materialise, task.source, workspace)
        workspace = os.path.realpath(workspace)
        agent = await asyncio.to_thread(plan.make_agent, task, workspace)
        engine = agent.engine
        if engine.cwd is None:
            engine.cwd = workspace
        if plan.sandbox and engine.sandbox is None:
            from _quorvel import Sandbox

            engine.sandbox = Sandbox(workspace, network=False)
        guard = Guard(plan.timeout)
        agent.model = guard.model(agent.model)
        engine.permission = guard.permission(engine.permission)
        agent.sinks.add(trajectory)
        run = asyncio.ensure_future(agent.arun(task.prompt))
        done, _ = await asyncio.wait({run}, timeout=plan.timeout)
        result = None
        if not done:
            guard.expired.set()
            ends = time.monotonic() + GRACE_SECONDS
            while not run.done() and time.monotonic() < ends:
                await asyncio.to_thread(kill_processes, workspace, task.id)
                await asyncio.wait({run}, timeout=0.1)
            if not run.done():  # a tool that cannot be stopped: the run is left to end by itself
                run.add_done_callback(lambda f: f.cancelled() or f.exception())
        if not done:  # whatever the run did after its time was up
            if run.done() and not run.cancelled():
                run.exception()
        else:
            try:
                result = run.result()
            except TaskTimeout:
                pass
        if result is None:
            line.update(status="timeout", error=f"timed out after {plan.timeout:g} s",
                        turns=engine.turn_count, usage=_fields(trajectory.usage))
        else:
            line.update(status="done" if result.answer is not None else "failed", stop_reason=result.stop_reason,
                        answer=result.answer, turns=result.turns, usage=_fields(result.usage))
        patch = await asyncio.to_thread(diff, task.source, workspace)
        with open(plan.path("patches", task.id, ".diff"), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(patch)
        if plan.verify is not None and result is not None:
            try:
                score = await asyncio.to_thread(plan.verify, task, workspace, result)
            except Exception as e:
                raise RuntimeError(f"verify: {type(e).__name__}: {e}") from e
            line["score"] = score
    except Exception as e:
        line.update(status="error", error=f"{type(e).__name__}: {e}", traceback=traceback.format_exc(),
                    turns=engine.turn_count if engine is not None else 0, usage=_fields(trajectory.usage))
    finally:
        _RUNNING.pop(task.id, None)
        await asyncio.to_thread(trajectory.close)  # its fsync off the loop that serves the other tasks
        if os.path.isdir(workspace):  # nothing the task started outlives it
            await asyncio.to_thread(kill_processes, workspace, task.id)
    return line

