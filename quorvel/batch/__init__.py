"""Many agent tasks at once, each in a working copy of its own, with results kept as they finish.

    from quorvel import batch

    tasks = batch.load("tasks.jsonl")
    report = batch.run(tasks, make_agent, out="runs/exp1", concurrency=8)

`make_agent(task, workspace)` returns the `Agent` for one task; it must be a top-level function,
which the worker processes (or Ray) import. The runner gives the agent's engine `cwd=workspace`
and, with `sandbox=True`, a `Sandbox(workspace, network=False)`, unless `make_agent` set them.
"""

from .episode import TaskTimeout
from .progress import Report
from .runner import run
from .tasks import Task, Workspace, load

__all__ = ["Report", "Task", "TaskTimeout", "Workspace", "load", "run"]
