"""Where the tasks run: a pool of local processes, each running several tasks at once on
threads, or Ray tasks on a cluster. Both run `episode` and hand its result line back to the
runner, which alone writes results.jsonl."""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import sys
import threading
from collections import deque
from collections.abc import Callable
from typing import Any

from .episode import Plan, episode
from .tasks import Task

__all__ = ["run_local", "run_ray", "start_ray"]

OnResult = Callable[[dict[str, Any]], None]
OnTokens = Callable[[str, int, int], None]
OnStart = Callable[[Task], None]
PR_SET_PDEATHSIG = 1


def error_line(task: Task, error: str) -> dict[str, Any]:
    return {"id": task.id, "status": "error", "stop_reason": None, "answer": None, "turns": 0, "usage": {},
            "seconds": 0.0, "score": None, "error": error, "attempts": 1, "workspace": None}


# -- the local pool ----------------------------------------------------------------------------


def _kill_children() -> None:
    """Kill the process group of every child of this process (the tasks' shells)."""
    me = os.getpid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if int(fields[1]) == me:
                os.killpg(int(pid), signal.SIGKILL) if int(fields[2]) == int(pid) else os.kill(int(pid), signal.SIGKILL)
        except (OSError, ValueError, IndexError):
            continue


def _terminate() -> None:
    _kill_children()
    os._exit(143)


def _worker(conn: Any, plan: Plan, slots: int, parent: int) -> None:
    """A worker process: runs the tasks it is sent, up to `slots` at once, each on a thread."""
    os.setpgrp()  # Ctrl-C at the terminal reaches the runner, which ends the workers
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:  # the runner died before this process could ask to be told
        os._exit(1)
    from concurrent.futures import ThreadPoolExecutor

    loop = asyncio.new_event_loop()
    loop.set_default_executor(ThreadPoolExecutor(max_workers=2 * slots + 2, thread_name_prefix="quorvel-task"))
    loop.add_signal_handler(signal.SIGTERM, _terminate)
    lock = threading.Lock()

    def send(message: Any) -> None:
        with lock:
            conn.send(message)

    async def one(task: Task) -> None:
        try:
            line = await episode(task, plan, lambda i, o: send(("tokens", task.id, i, o)))
        except BaseException as e:  # the episode reports its own failures; this is a last resort
            line = error_line(task, f"{type(e).__name__}: {e}")
        send(("result", line))

    async def serve() -> None:
        inbox: asyncio.Queue[Task | None] = asyncio.Queue()

        def read() -> None:
            while True:
                try:
                    message = conn.recv()
                except (EOFError, OSError):
                    message = None
                loop.call_soon_threadsafe(inbox.put_nowait, message)
                if message is None:
                    return

        threading.Thread(target=read, daemon=True).start()
        running: set[asyncio.Task[None]] = set()
        while (task := await inbox.get()) is not None:
            job = asyncio.create_task(one(task))
            running.add(job)
            job.add_done_callback(running.discard)
        if running:
            await asyncio.wait(running)

    try:
        loop.run_until_complete(serve())
    finally:
        _kill_children()
        conn.close()
        os._exit(0)  # a run left behind by its timeout does not hold the process


class _Worker:
    def __init__(self, ctx: Any, plan: Plan, slots: int) -> None:
        self.conn, child = ctx.Pipe()
        self.process = ctx.Process(target=_worker, args=(child, plan, slots, os.getpid()), daemon=True,
                                   name="quorvel-batch-worker")
        self.process.start()
        child.close()
        self.slots = slots
        self.inflight: dict[str, Task] = {}
        self.closing = False


def run_local(tasks: list[Task], plan: Plan, concurrency: int, processes: int | None, on_start: OnStart,
              on_tokens: OnTokens, on_result: OnResult, tick: Callable[[], None]) -> None:
    import multiprocessing
    from multiprocessing.connection import wait

    ctx = multiprocessing.get_context("spawn")  # a fresh interpreter: no lock copied mid-use by fork
    count = max(1, min(processes or os.cpu_count() or 1, concurrency, len(tasks)))
    shares = [concurrency // count + (1 if n < concurrency % count else 0) for n in range(count)]
    pending = deque(tasks)
    workers: list[_Worker] = []
    try:
        workers = [_Worker(ctx, plan, slots) for slots in shares]
        while workers:
            for w in workers:
                while pending and not w.closing and len(w.inflight) < w.slots:
                    task = pending.popleft()
                    w.conn.send(task)
                    w.inflight[task.id] = task
                    on_start(task)
                if not pending and not w.inflight and not w.closing:
                    w.conn.send(None)
                    w.closing = True
            ready = wait([w.conn for w in workers] + [w.process.sentinel for w in workers], timeout=0.25)
            for w in list(workers):
                ended = w.process.sentinel in ready
                try:
                    while w.conn.poll():
                        kind, *body = w.conn.recv()
                        if kind == "tokens":
                            on_tokens(*body)
                        else:
                            line = body[0]
                            w.inflight.pop(line["id"], None)
                            on_result(line)
                except (EOFError, OSError):
                    ended = True
                if ended:
                    w.process.join()
                    workers.remove(w)
                    for task in w.inflight.values():
                        on_result(error_line(task, f"the worker process ended (exit status {w.process.exitcode})"))
                    if pending:
                        workers.append(_Worker(ctx, plan, w.slots))
            tick()
    finally:
        for w in workers:
            if w.process.is_alive():
                w.process.terminate()
        for w in workers:
            w.process.join(10)
            if w.process.is_alive():
                w.process.kill()
                w.process.join()
            w.conn.close()


# -- Ray ---------------------------------------------------------------------------------------


class RayWorker:
    """A Ray actor that runs several tasks at once, each on a thread of its own (the actor's
    `max_concurrency`), as a local worker process does."""

    def __init__(self, slots: int) -> None:
        # One event loop for the actor's life, as in a local worker: a loop and a pool of
        # threads made and shut down for every task cost Ray a few ms a task more.
        from concurrent.futures import ThreadPoolExecutor

        self.loop = asyncio.new_event_loop()
        self.loop.set_default_executor(ThreadPoolExecutor(max_workers=2 * slots + 2, thread_name_prefix="quorvel-task"))
        threading.Thread(target=self.loop.run_forever, daemon=True, name="quorvel-batch-loop").start()

    def run(self, task: Task, plan: Plan) -> dict[str, Any]:
        return asyncio.run_coroutine_threadsafe(episode(task, plan), self.loop).result()


def start_ray() -> None:
    """A local Ray cluster for the batch, lean: no dashboard, no metrics, no task events (what
    only the dashboard and `ray list` read), nothing from the workers' logs here. Its workers
    find make_agent's module on this process's path, wherever it lives."""
    import ray

    # The cluster's daemons, and the workers they start, inherit this process's environment as
    # ray.init finds it. A job runtime_env would say the same, but then no worker the cluster
    # started ahead serves it: each actor waited for a new one (0.6 s against 2.3 s here).
    path = os.pathsep.join(p for p in sys.path if p)
    before = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = path
    try:
        ray.init(include_dashboard=False, logging_level=logging.ERROR, log_to_driver=False,
                 _system_config={"enable_metrics_collection": False, "task_events_report_interval_ms": 0,
                                 "enable_timeline": False})
    finally:
        if before is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = before


def run_ray(tasks: list[Task], plan: Plan, concurrency: int, on_start: OnStart, on_result: OnResult,
            tick: Callable[[], None]) -> None:
    """Each task a Ray (actor) task on the cluster this process is connected to; without one, a
    local cluster started here and shut down at the end. One actor per CPU of the cluster runs
    its share of `concurrency` at once. The actors must reach `out` and the tasks' workspaces by
    the same paths (one machine, or a shared filesystem).

    A local cluster's daemons listen on every interface of the machine: start the program in a
    network namespace that holds only loopback (as the tests do: `unshare --user
    --map-root-user --net`, then `ip link set lo up`), or connect to a cluster confined already."""
    try:
        import ray
    except ImportError:
        raise RuntimeError('executor="ray" needs Ray: pip install "quorvel[ray]"') from None
    started = not ray.is_initialized()
    if started:
        start_ray()
    inflight: dict[Any, tuple[Task, int]] = {}
    actors: list[Any] = []
    try:
        cpus = max(1, int(float(ray.cluster_resources().get("CPU", 1.0))))
        count = max(1, min(cpus, concurrency, len(tasks)))
        shares = [concurrency // count + (1 if n < concurrency % count else 0) for n in range(count)]
        actor = ray.remote(RayWorker)

        def start(n: int) -> Any:
            return actor.options(num_cpus=min(1.0, cpus / count), max_concurrency=shares[n],
                                 max_restarts=0).remote(shares[n])

        actors = [start(n) for n in range(count)]
        plan_ref = ray.put(plan)
        load = [0] * count
        pending = deque(tasks)
        while pending or inflight:
            for n in range(count):
                while pending and load[n] < shares[n]:
                    task = pending.popleft()
                    inflight[actors[n].run.remote(task, plan_ref)] = (task, n)
                    load[n] += 1
                    on_start(task)
            ready, _ = ray.wait(list(inflight), num_returns=1, timeout=0.25)
            for ref in ready:
                task, n = inflight.pop(ref)
                load[n] -= 1
                try:
                    line = ray.get(ref)
                except ray.exceptions.RayActorError as e:  # the actor's process died
                    line = error_line(task, f"the Ray worker ended: {type(e).__name__}")
                    if not any(m == n for _, m in inflight.values()):
                        actors[n] = start(n)
                except Exception as e:  # Ray could not run the task
                    line = error_line(task, f"{type(e).__name__}: {e}")
                on_result(line)
            tick()
    finally:
        for a in actors:  # with the tasks still on them
            ray.kill(a)
        if started:
            ray.shutdown()
