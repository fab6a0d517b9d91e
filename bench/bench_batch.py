"""The batch runner: episode start-up, Ray against the local pool, and a run at scale.

1. Episode start-up: a copy of a 500-file workspace (the runner's own copy), a Sandbox, an
   Engine with its cwd there and the first Bash call; the median against the 25 ms bound, and
   against the same start with the copy made by `cp -a --reflink=auto`.
2. Ray on one machine: the same batch on the Ray executor and on the local pool, Ray's start
   not counted; the ratio against the 1.15 bound. Ray runs only inside a loopback-only network
   namespace (unshare --user --net); where the kernel refuses one, the row says so.
3. Scale: TASKS tasks of 10 turns at CONCURRENCY against the fake model server on 127.0.0.1,
   through the OpenAI client: every task finishes, results.jsonl has one line per task, the peak
   memory of the runner and its workers in all, and nothing left behind.
4. Against mini-swe-agent's batch runner (its SWE-bench runner, the thread pool of its `-w`
   workers) with its local environment: the same scripted tasks of 10 commands on copies of one
   workspace, against the same fake server, at the same concurrency; the ratio of the times
   against the 0.33 bound. Its instances come from a local data set directory (its `--subset`
   takes a path), read with the hub offline. Each of its tasks copies the workspace in its
   start-up command and runs its commands there (`cd ws/<id> && ...`: its local environment has
   one directory for every instance); it submits by printing the file. Both sides must end with
   the same file in every task.

    python bench/bench_batch.py [--tasks 1000] [--concurrency 64] [--ray-tasks 60] [--peer-tasks 200]

The row against mini-swe-agent needs it installed: pip install "quorvel[bench-peers]".
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import _quorvel  # noqa: E402
from fake_api import FakeAPI, Turn  # noqa: E402
from quorvel import batch  # noqa: E402
from quorvel.batch.tasks import Workspace, materialise  # noqa: E402

TURNS = 10
LOG = "".join(f"{n}\n" for n in range(TURNS))  # log.txt at the end of every task, on both sides
SUBMIT = "COMPLETE_TASK_AND_SUBMIT_FINAL_OUTPUT"  # what mini-swe-agent's local environment ends on


def make_tree(root, files=500):
    for n in range(files):
        path = os.path.join(root, f"pkg{n % 20}", f"mod{n}.py")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"def f{n}(x):\n    return x + {n}\n" * 20)


def cp_copy(workspace, dest):
    """The reference: the same copy by `cp -a --reflink=auto` in a child process."""
    subprocess.run(["cp", "-a", "--reflink=auto", "--", workspace.path, dest], check=True)


def startup(runs=40):
    """The episode's start with the runner's copy, and the same with `cp -a` as the reference,
    alternated so that both meet the same load."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        make_tree(src)
        times = {materialise: [], cp_copy: []}
        for n in range(runs):
            for copy in times:
                dest = os.path.join(tmp, f"ws{n}")
                t = time.perf_counter()
                copy(Workspace.copy(src), dest)
                engine = _quorvel.Engine(cwd=dest)
                engine.sandbox = _quorvel.Sandbox(dest, network=False)
                engine.step([{"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": "ls pkg0 | wc -l"}}])
                times[copy].append(time.perf_counter() - t)
                assert engine.messages[-1]["content"][0]["content"].strip() == "25", engine.messages[-1]
                shutil.rmtree(dest)
    median = statistics.median(times[materialise]) * 1000
    reference = statistics.median(times[cp_copy]) * 1000
    print(f"episode start-up (500 files, sandbox, engine, first Bash): median {median:.1f} ms over {runs}, "
          f"{median / 25:.2f}x the 25 ms bound; with the copy by cp -a {reference:.1f} ms: {median / reference:.2f}x")
    return median <= 25


# -- a batch against the fake server ---------------------------------------------------------


def respond(path, body):
    """Ten turns of Bash, then the answer. mini-swe-agent (its tool is `bash`) runs each command
    in its task's directory, named in the prompt, and ends by printing the file as its submission."""
    turns = sum(1 for m in body["messages"] if m["role"] == "assistant")
    if any(t["function"]["name"] == "bash" for t in body.get("tools", [])):
        task = re.search(r"task (t\d+)", body["messages"][1]["content"]).group(1)
        if turns < TURNS:
            return Turn(calls=[(f"c{turns}", "bash", {"command": f"cd ws/{task} && echo {turns} >> log.txt"})])
        return Turn(calls=[(f"c{turns}", "bash", {"command": f"echo {SUBMIT} && cat ws/{task}/log.txt"})])
    if turns < TURNS:
        return Turn(calls=[(f"c{turns}", "Bash", {"command": f"echo {turns} >> log.txt"})])
    return Turn(text="finished")


def make_agent(task, workspace):
    from quorvel import Agent
    from quorvel.models import OpenAIChat

    model = OpenAIChat("fake-model", api_key="sk-bench", base_url=task.meta["url"])
    return Agent(model, "bench", max_turns=TURNS + 5)


# kcmp(2): whether two processes share one address space (KCMP_VM).
_KCMP = {"x86_64": 312, "aarch64": 272}.get(os.uname().machine)
_KCMP_VM = 1


def _libc_syscall():
    import ctypes

    return ctypes.CDLL(None, use_errno=True).syscall


class Peak:
    """The largest sum of resident memory of this process and its descendants, sampled.

    A child that shares its parent's memory (a confined start's child, until it execs) is
    counted once, with its parent."""

    def __init__(self):
        self.peak = 0
        self.parents = {}
        self.syscall = _libc_syscall() if _KCMP else None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def tree(self):
        parents = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat", "rb") as f:
                    parents[int(pid)] = int(f.read().rsplit(b")", 1)[1].split()[1])
            except OSError:
                pass
        self.parents = parents
        found, todo = set(), [os.getpid()]
        while todo:
            pid = todo.pop()
            found.add(pid)
            todo.extend(p for p, parent in parents.items() if parent == pid and p not in found)
        return found

    def shares_parents_memory(self, pid):
        parent = self.parents.get(pid)
        return bool(self.syscall and parent and self.syscall(_KCMP, pid, parent, _KCMP_VM, 0, 0) == 0)

    def rss(self, pid):
        try:
            with open(f"/proc/{pid}/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except OSError:
            return 0

    def watch(self):
        while not self.stop.wait(0.2):
            self.peak = max(self.peak, sum(self.rss(p) for p in self.tree() if not self.shares_parents_memory(p)))

    def close(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def tracker(pid):
    """multiprocessing's resource tracker, which lives as long as this process, not the batch."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"resource_tracker" in f.read()
    except OSError:
        return True


class Unkept(list):
    """The fake server keeps every request for tests; at scale that is not the runner's memory."""

    def append(self, item):
        pass


def scale(tasks, concurrency):
    api = FakeAPI(respond)
    api.requests = Unkept()
    tmp = tempfile.mkdtemp(prefix="quorvel-bench-batch-")
    try:
        src = os.path.join(tmp, "src")
        make_tree(src, 50)
        todo = [batch.Task(f"t{n}", f"task {n}", src, {"url": api.base_url}) for n in range(tasks)]
        out = os.path.join(tmp, "out")
        peak = Peak()
        t = time.perf_counter()
        report = batch.run(todo, make_agent, out, concurrency=concurrency, timeout=600, progress=False)
        seconds = time.perf_counter() - t
        memory = peak.close()
        with open(os.path.join(out, "results.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        left = os.listdir(os.path.join(out, "workspaces"))
        children = [p for p in Peak.tree(peak) if p != os.getpid() and not tracker(p)]
        ok = (report.counts["done"] == tasks and len(lines) == tasks and len({x["id"] for x in lines}) == tasks
              and not left and not children and memory < 2 << 30)
        print(f"scale: {tasks} tasks x {TURNS} turns at concurrency {concurrency}: {seconds:.1f} s "
              f"({tasks / seconds:.1f} tasks/s), done {report.counts['done']}, {len(lines)} lines, "
              f"peak memory {memory / 2**20:.0f} MiB in all (bound 2048), workspaces left {len(left)}, "
              f"processes left {len(children)}: {'ok' if ok else 'FAILED'}")
        return ok
    finally:
        api.close()
        shutil.rmtree(tmp, ignore_errors=True)


# -- Ray against the local pool, inside a loopback-only namespace ------------------------------

RAY_SIDE = """
import os, sys, time, json
sys.path.insert(0, {bench!r})
import bench_batch
from quorvel import batch
from quorvel.batch.executors import start_ray
from fake_api import FakeAPI
import ray
api = FakeAPI(bench_batch.respond)
src = {src!r}
times = {{}}
for executor in ("local", "ray", "local", "ray"):
    if executor == "ray" and not ray.is_initialized():
        t = time.perf_counter()
        start_ray()  # the cluster the runner itself would start
        times["ray.init"] = time.perf_counter() - t
    todo = [batch.Task(f"t{{n}}", f"task {{n}}", src, {{"url": api.base_url}}) for n in range({tasks})]
    out = os.path.join({tmp!r}, f"out-{{executor}}-{{len(times)}}")
    t = time.perf_counter()
    report = batch.run(todo, bench_batch.make_agent, out, concurrency={concurrency}, executor=executor, progress=False)
    assert report.counts["done"] == {tasks}, report.counts
    times.setdefault(executor, []).append(time.perf_counter() - t)
ray.shutdown()
api.close()
print(json.dumps(times))
"""


def ray_row(tasks, concurrency):
    try:
        import ray  # noqa: F401
    except ImportError:
        print("Ray against the local pool: skipped, Ray is not installed")
        return True
    namespace = ["unshare", "--user", "--map-root-user", "--net", "sh", "-c"]
    if subprocess.run([*namespace, "ip link set lo up"], capture_output=True).returncode != 0:
        print("Ray against the local pool: skipped, the kernel refuses a loopback-only network namespace")
        return True
    tmp = tempfile.mkdtemp(prefix="quorvel-bench-ray-")
    try:
        src = os.path.join(tmp, "src")
        make_tree(src, 50)
        code = RAY_SIDE.format(bench=HERE, src=src, tmp=tmp, tasks=tasks, concurrency=concurrency)
        done = subprocess.run([*namespace, 'ip link set lo up && exec "$0" -c "$1"', sys.executable, code],
                              capture_output=True, text=True, timeout=1800)
        if done.returncode != 0:
            print("Ray against the local pool: FAILED\n" + done.stderr[-2000:])
            return False
        times = json.loads(done.stdout.strip().splitlines()[-1])
        local, on_ray = min(times["local"]), min(times["ray"])
        ratio = on_ray / local
        print(f"Ray on one machine: {tasks} tasks x {TURNS} turns at concurrency {concurrency}: ray {on_ray:.2f} s, "
              f"local {local:.2f} s (best of 2 each; ray.init {times['ray.init']:.1f} s not counted): "
              f"{ratio:.2f}x (bound 1.15)")
        return ratio <= 1.15
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# -- against mini-swe-agent's batch runner -------------------------------------------------------

PEER_CONFIG = """
agent:
  system_template: "You are a helpful assistant that can interact with a computer shell."
  instance_template: "{{{{task}}}}"
  step_limit: {steps}
  cost_limit: 0
environment:
  environment_class: local
  cwd: {root}
  timeout: 60
model:
  model_class: litellm
  model_name: openai/fake-model
  cost_tracking: ignore_errors
  model_kwargs:
    api_base: {url}
    api_key: sk-bench
run:
  env_startup_command: "cp -a {{{{workspace}}}} ws/{{{{instance_id}}}}"
"""

PEER_SIDE = """
import json, sys, time
from minisweagent.run.benchmarks import swebench
t = time.perf_counter()
swebench.app(sys.argv[1:], standalone_mode=False)
print()
print("SECONDS", time.perf_counter() - t)
"""


def quorvel_patch_log(patch):
    """log.txt as a task's patch made it (a new file: every line added)."""
    return "".join(line[1:] + "\n" for line in patch.splitlines() if line.startswith("+") and not line.startswith("+++"))


def peer_row(tasks, concurrency):
    import importlib.util

    if importlib.util.find_spec("minisweagent") is None:  # importing it would print its banner here
        print("against mini-swe-agent: skipped, it is not installed (pip install \"quorvel[bench-peers]\")")
        return True
    api = FakeAPI(respond)
    api.requests = Unkept()
    tmp = tempfile.mkdtemp(prefix="quorvel-bench-peer-")
    try:
        src = os.path.join(tmp, "src")
        make_tree(src, 50)
        ids = [f"t{n}" for n in range(tasks)]
        # quorvel
        todo = [batch.Task(i, f"task {i}", src, {"url": api.base_url}) for i in ids]
        out = os.path.join(tmp, "out")
        t = time.perf_counter()
        report = batch.run(todo, make_agent, out, concurrency=concurrency, timeout=600, progress=False)
        ours = time.perf_counter() - t
        mine = {i: quorvel_patch_log(open(os.path.join(out, "patches", f"{i}.diff")).read()) for i in ids}
        ours_ok = report.counts["done"] == tasks and all(v == LOG for v in mine.values())
        # mini-swe-agent: its runner reads a data set directory; one split, one JSON line per instance
        data = os.path.join(tmp, "instances")
        os.makedirs(data)
        with open(os.path.join(data, "train.jsonl"), "w") as f:
            for i in ids:
                f.write(json.dumps({"instance_id": i, "problem_statement": f"task {i}", "workspace": src}) + "\n")
        root = os.path.join(tmp, "peer")
        os.makedirs(os.path.join(root, "ws"))
        config = os.path.join(tmp, "peer.yaml")
        with open(config, "w") as f:
            f.write(PEER_CONFIG.format(steps=TURNS + 5, root=root, url=api.base_url))
        env = {**os.environ, "MSWEA_SILENT_STARTUP": "1", "MSWEA_GLOBAL_CONFIG_DIR": os.path.join(tmp, "mswea"),
               "HF_HUB_OFFLINE": "1", "HF_DATASETS_OFFLINE": "1", "HF_HOME": os.path.join(tmp, "hf")}
        peer_out = os.path.join(tmp, "peer-out")
        done = subprocess.run([sys.executable, "-c", PEER_SIDE, "--subset", data, "--split", "train", "-o", peer_out,
                               "-w", str(concurrency), "-c", config], capture_output=True, text=True, env=env,
                              timeout=3600)
        if done.returncode != 0:
            print("against mini-swe-agent: FAILED\n" + done.stderr[-3000:])
            return False
        found = re.search(r"^SECONDS (\S+)$", done.stdout, re.M)
        if found is None:
            print("against mini-swe-agent: FAILED, its runner ended without finishing\n" + done.stdout[-3000:])
            return False
        theirs = float(found.group(1))
        with open(os.path.join(peer_out, "preds.json")) as f:
            preds = json.load(f)
        logs = {i: open(os.path.join(root, "ws", i, "log.txt")).read() for i in ids}
        theirs_ok = sorted(preds) == sorted(ids) and all(preds[i]["model_patch"] == LOG == logs[i] for i in ids)
        same = ours_ok and theirs_ok and mine == logs
        ratio = ours / theirs
        print(f"against mini-swe-agent: {tasks} tasks x {TURNS} commands at concurrency {concurrency}: quorvel "
              f"{ours:.2f} s (sandboxed), mini-swe-agent {theirs:.2f} s: {ratio:.2f}x (bound 0.33); same files in "
              f"every task: {'yes' if same else 'NO'}")
        return same and ratio <= 0.33
    finally:
        api.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--ray-tasks", type=int, default=60)
    parser.add_argument("--ray-concurrency", type=int, default=8)
    parser.add_argument("--peer-tasks", type=int, default=200)
    parser.add_argument("--peer-concurrency", type=int, default=8)
    parser.add_argument("--skip", action="append", default=[], choices=("startup", "ray", "scale", "peer"))
    args = parser.parse_args()
    ok = True
    if "startup" not in args.skip:
        ok &= startup()
    if "ray" not in args.skip:
        ok &= ray_row(args.ray_tasks, args.ray_concurrency)
    if "peer" not in args.skip:
        ok &= peer_row(args.peer_tasks, args.peer_concurrency)
    if "scale" not in args.skip:
        ok &= scale(args.tasks, args.concurrency)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
