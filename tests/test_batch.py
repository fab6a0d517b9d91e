"""quorvel.batch: outcomes, files that survive a killed runner, resume, workspaces of their own,
the Ray executor against the local pool, and `quorvel batch`.

The agents are scripted (tests/batch_tasks.py); the CLI's talk to the fake model server.
"""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import quorvel.events
from batch_tasks import make_agent, make_typed_agent, verify
from fake_api import FakeAPI, Turn
from quorvel import batch
from quorvel.batch import Task, Workspace

TESTS = Path(__file__).resolve().parent


def results(out):
    text = (out / "results.jsonl").read_text()
    assert text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def events(out, task_id):
    """(type, tool name) of each event in a trajectory."""
    lines = (out / "trajectories" / f"{task_id}.jsonl").read_text().splitlines()
    return [(e["type"], e.get("name")) for e in map(json.loads, lines)]


def alive(fragment):
    """The processes whose command line holds `fragment`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if fragment.encode() in f.read() and int(pid) != os.getpid():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def children(parent):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                if int(f.read().rsplit(b")", 1)[1].split()[1]) == parent:
                    found.append(int(pid))
        except OSError:
            pass
    return found


def tasks(*scripts, workspace=None, **meta):
    return [Task(f"{s}{n}", "go", workspace, {"script": s, **meta}) for n, s in enumerate(scripts)]


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "src"
    (src / "pkg").mkdir(parents=True)
    (src / "keep.txt").write_text("original\n")
    (src / "pkg" / "mod.py").write_text("x = 1\n")
    return src


def test_a_batch_with_every_outcome(tmp_path, source):
    out = tmp_path / "out"
    todo = tasks("done", "failed", "timeout", "raise", workspace=source)
    todo.append(Task("raise-once", "go", source, {"script": "done", "raise_once": str(tmp_path / "flag")}))
    report = batch.run(todo, make_agent, out, concurrency=5, timeout=4, retries=1, verify=verify, progress=False)

    lines = results(out)
    by = {line["id"]: line for line in lines}
    assert len(lines) == 5 and sorted(by) == sorted(t.id for t in todo)
    assert {i: line["status"] for i, line in by.items()} == {
        "done0": "done", "failed1": "failed", "timeout2": "timeout", "raise3": "error", "raise-once": "done"}
    done = by["done0"]
    assert (done["answer"], done["stop_reason"], done["turns"], done["score"], done["attempts"]) == \
        ("done done0", "end", 2, 1.0, 1)
    assert done["usage"] == {"input_tokens": 30, "output_tokens": 15, "cache_read_tokens": 0, "cache_write_tokens": 0,
                             "reasoning_tokens": 0, "requests": 3, "cost": None}
    assert (by["failed1"]["stop_reason"], by["failed1"]["answer"], by["failed1"]["score"]) == ("max_tokens", None, 0.0)
    assert by["raise3"]["attempts"] == 2 and by["raise3"]["error"] == "RuntimeError: model down for raise3"
    assert by["raise-once"]["attempts"] == 2 and by["raise-once"]["score"] == 1.0
    assert by["timeout2"]["score"] is None and by["timeout2"]["error"] == "timed out after 4 s"
    assert report.counts == {"done": 2, "failed": 1, "timeout": 1, "error": 1}
    assert report.lines == by and report.results == str(out / "results.jsonl")
    assert (report.input_tokens, report.output_tokens) == (sum(line["usage"].get("input_tokens", 0) for line in lines),
                                                           sum(line["usage"].get("output_tokens", 0) for line in lines))

    # The done tasks' working copies are gone, the others' kept; the source was never touched.
    assert sorted(os.listdir(out / "workspaces")) == ["failed1", "raise3", "timeout2"]
    assert (out / "workspaces" / "failed1" / "note.txt").read_text() == "half\n"
    assert (out / "workspaces" / "failed1" / "pkg" / "mod.py").read_text() == "x = 1\n"
    assert sorted(str(p.relative_to(source)) for p in source.rglob("*")) == ["keep.txt", "pkg", "pkg/mod.py"]
    assert (source / "keep.txt").read_text() == "original\n"
    assert (out / "patches" / "done0.diff").read_text() == (
        "--- /dev/null\n+++ b/note.txt\n@@ -0,0 +1 @@\n+done0\n")

    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["tasks"] == [t.id for t in todo]
    assert manifest["settings"]["make_agent"] == "batch_tasks.make_agent"
    assert manifest["settings"]["timeout"] == 4

    # The timed-out task: its trajectory holds every turn up to the one the deadline cut, and
    # the command it was running is gone.
    timed_out = events(out, "timeout2")
    assert [e for e in timed_out if e[0] not in ("RunStart", "Appended", "RunEnd")] == [
        ("ModelRequest", None), ("ModelReply", None), ("ToolCall", "Write"), ("ToolResult", "Write"),
        ("ModelRequest", None), ("ModelReply", None), ("ToolCall", "Bash"), ("ToolResult", "Bash"),
        ("ModelRequest", None)]
    assert timed_out[0] == ("RunStart", None) and timed_out[-1] == ("RunEnd", None)
    lines = (out / "trajectories" / "timeout2.jsonl").read_text().splitlines()
    kept = quorvel.events.replay(map(quorvel.events.from_json, map(json.loads, lines)))
    assert [m["role"] for m in kept] == ["user", "assistant", "user", "assistant", "user"]  # every call answered
    assert (out / "workspaces" / "timeout2" / "note.txt").read_text() == "before\n"
    assert alive("sleep 600 # timeout2") == []


def test_a_typed_answer_under_the_task_timeout(tmp_path):
    # The deadline's wrapper around the model passes the answer's schema on to it.
    report = batch.run(tasks("typed"), make_typed_agent, out=tmp_path / "out", concurrency=1, timeout=60)
    [line] = results(tmp_path / "out")
    assert (line["status"], line["stop_reason"], line["answer"]) == ("done", "end", '{"n": 3}'), line
    assert report.counts["done"] == 1


def test_resume_after_the_runner_is_killed(tmp_path):
    out = tmp_path / "out"
    code = (f"import sys; sys.path.insert(0, {str(TESTS)!r}); from quorvel import batch; import batch_tasks;"
            f"batch.run([batch.Task(f's{{n}}', 'go', None, {{'script': 'slow'}}) for n in range(12)],"
            f" batch_tasks.make_agent, {str(out)!r}, concurrency=2, progress=False)")
    runner = subprocess.Popen([sys.executable, "-c", code])
    try:
        ends = time.monotonic() + 120
        while time.monotonic() < ends and runner.poll() is None:
            path = out / "results.jsonl"
            if path.exists() and path.read_text().count("\n") >= 3:
                break
            time.sleep(0.05)
        assert runner.poll() is None, "the runner finished before it could be killed"
        workers = children(runner.pid)
        os.kill(runner.pid, signal.SIGKILL)
    finally:
        runner.wait()
    before = (out / "results.jsonl").read_text()
    assert before.endswith("\n") and 3 <= before.count("\n") < 12
    kept = [json.loads(line)["id"] for line in before.splitlines()]
    # its workers went with it
    ends = time.monotonic() + 60
    while workers and any(os.path.exists(f"/proc/{pid}") for pid in workers) and time.monotonic() < ends:
        time.sleep(0.05)
    assert workers and not any(os.path.exists(f"/proc/{pid}") for pid in workers)

    report = batch.run([Task(f"s{n}", "go", None, {"script": "slow"}) for n in range(12)], make_agent, out,
                       concurrency=4, progress=False)
    after = (out / "results.jsonl").read_text()
    assert after.startswith(before)
    ids = [line["id"] for line in results(out)]
    assert sorted(ids) == sorted(f"s{n}" for n in range(12))  # each once: none lost, none twice
    assert report.skipped == len(kept) and report.counts["done"] == 12
    assert all(line["answer"] == f"slow {line['id']}" for line in results(out))


def test_retry_failed_runs_again_only_what_did_not_finish(tmp_path):
    out = tmp_path / "out"
    todo = [Task("ok", "go", None, {"script": "done"}),
            Task("flaky", "go", None, {"script": "done", "fail_once": str(tmp_path / "flag")})]
    first = batch.run(todo, make_agent, out, progress=False)
    assert first.counts == {"done": 1, "failed": 1, "timeout": 0, "error": 0}

    again = batch.run(todo, make_agent, out, progress=False)
    assert (again.skipped, again.counts["failed"], len(results(out))) == (2, 1, 2)

    retried = batch.run(todo, make_agent, out, retry_failed=True, progress=False)
    assert retried.skipped == 1 and retried.counts == {"done": 2, "failed": 0, "timeout": 0, "error": 0}
    lines = [(line["id"], line["status"]) for line in results(out)]
    assert sorted(lines[:2]) == [("flaky", "failed"), ("ok", "done")] and lines[2:] == [("flaky", "done")]
    flaky = events(out, "flaky")  # the retry's own trajectory, not appended to the failed run's
    assert (flaky.count(("ModelRequest", None)), flaky.count(("ToolCall", "Write"))) == (3, 1)


def git(*args, cwd):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args], cwd=cwd, check=True,
                   capture_output=True)


def test_three_agents_on_three_repositories_each_change_their_own(tmp_path):
    repos = {}
    for name in "abc":
        repo = repos[name] = tmp_path / name
        repo.mkdir()
        (repo / "fix.txt").write_text("broken\n")
        (repo / "other.txt").write_text(f"{name}\n")
    git("init", "-q", cwd=repos["c"])
    git("add", "-A", cwd=repos["c"])
    git("commit", "-qm", "start", cwd=repos["c"])
    (repos["c"] / "fix.txt").write_text("uncommitted\n")  # a checkout takes the commit, not the directory
    out = tmp_path / "out"
    todo = [Task("a", "fix", repos["a"], {"script": "edit"}), Task("b", "fix", repos["b"], {"script": "edit"}),
            Task("c", "fix", Workspace.git(repos["c"]), {"script": "edit"})]
    report = batch.run(todo, make_agent, out, concurrency=3, processes=1, keep_workspaces=True, progress=False)

    assert report.counts["done"] == 3
    for name in "abc":
        ws = out / "workspaces" / name
        assert (ws / "fix.txt").read_text() == f"fixed by {name}\n"
        assert (ws / "other.txt").read_text() == f"{name}\n"
        assert (repos[name] / "fix.txt").read_text() == ("uncommitted\n" if name == "c" else "broken\n")
        patch = (out / "patches" / f"{name}.diff").read_text()
        assert "-broken\n+fixed by " + name + "\n" in patch and "other.txt" not in patch
    assert not os.path.samefile(out / "workspaces" / "a" / "fix.txt", repos["a"] / "fix.txt")


@pytest.mark.parametrize("bad, message", [
    ([Task("x", "go"), Task("x", "go")], "task ids must be unique: x"),
    ([{"id": "x"}], "tasks must be batch.Task objects"),
])
def test_bad_batches_are_refused_before_anything_runs(tmp_path, bad, message):
    with pytest.raises((ValueError, TypeError), match=message):
        batch.run(bad, make_agent, tmp_path / "out", progress=False)
    assert not (tmp_path / "out").exists()


def test_make_agent_must_be_importable(tmp_path):
    with pytest.raises(ValueError, match="make_agent must be a top-level function"):
        batch.run([Task("x", "go")], lambda task, ws: None, tmp_path / "out", progress=False)


@pytest.mark.parametrize("line, message", [
    ('{"id": "a/b", "prompt": "p"}', "task id 'a/b'"),
    ('{"id": "a", "prompt": 3}', "the prompt must be a string"),
    ('{"id": "a", "prompt": "p", "extra": 1}', "unknown keys"),
    ('{"id": "a", "prompt": "p", "workspace": 5}', '"workspace" must be'),
    ("[1]", "each line must be a JSON object"),
    ("{", "Expecting property name"),
])
def test_load_names_the_bad_line(tmp_path, line, message):
    path = tmp_path / "tasks.jsonl"
    path.write_text('{"id": "ok", "prompt": "p", "workspace": "repo", "meta": {"k": 1}}\n\n' + line + "\n")
    with pytest.raises(ValueError, match=f"tasks.jsonl:3: .*{message}"):
        batch.load(path)
    path.write_text('{"id": "ok", "prompt": "p", "workspace": "repo", "meta": {"k": 1}}\n'
                    '{"id": "g", "prompt": "p", "workspace": {"git": "r", "commit": "v1"}}\n')
    assert batch.load(path) == [Task("ok", "p", Workspace.copy(tmp_path / "repo"), {"k": 1}),
                                Task("g", "p", Workspace.git(tmp_path / "r", "v1"))]


def test_a_torn_last_line_is_dropped_and_its_task_runs_again(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "results.jsonl").write_text('{"id": "a", "status": "done"}\n{"id": "b", "sta')
    report = batch.run([Task("a", "go"), Task("b", "go")], make_agent, out, progress=False)
    assert report.skipped == 1
    assert [line["id"] for line in results(out)] == ["a", "b"]


# -- Ray ---------------------------------------------------------------------------------------

NAMESPACE = ["unshare", "--user", "--map-root-user", "--net", "sh", "-c"]
RAY_BATCH = """
import json, sys
sys.path.insert(0, {tests!r})
from quorvel import batch
import batch_tasks
tasks = [batch.Task(t["id"], t["prompt"], None, t["meta"]) for t in json.loads(sys.argv[1])]
batch.run(tasks, batch_tasks.make_agent, sys.argv[2], executor=sys.argv[3], concurrency=3, timeout=3, retries=1,
          verify=batch_tasks.verify, progress=False)
"""


def comparable(out):
    lines = []
    for line in sorted(results(out), key=lambda x: x["id"]):
        line = {k: v for k, v in line.items() if k not in ("seconds", "traceback")}
        if line["workspace"]:
            line["workspace"] = os.path.relpath(line["workspace"], out)
        lines.append(line)
    return lines


def test_the_local_and_ray_executors_give_the_same_results(tmp_path):
    pytest.importorskip("ray", reason="Ray is not installed (pip install 'quorvel[ray]')")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("Ray's own programs do not start under the sanitizer build's preloaded runtime")
    probe = subprocess.run([*NAMESPACE, "ip link set lo up"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"Ray runs only in a loopback-only network namespace, which this kernel refuses: "
                    f"{probe.stderr.strip()}")
    todo = [{"id": t.id, "prompt": t.prompt, "meta": t.meta}
            for t in tasks("done", "failed", "raise", "done", "timeout")]
    code = RAY_BATCH.format(tests=str(TESTS))
    for executor in ("local", "ray"):
        # Ray's processes listen on every interface unless confined: only loopback here
        command = f'ip link set lo up && exec "$0" -c "$1" "$2" "$3" "$4"'
        done = subprocess.run([*NAMESPACE, command, sys.executable, code, json.dumps(todo),
                               str(tmp_path / executor), executor], capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
    assert comparable(tmp_path / "ray") == comparable(tmp_path / "local")
    assert [line["status"] for line in comparable(tmp_path / "ray")] == ["done", "done", "failed", "error", "timeout"]


# -- the command line --------------------------------------------------------------------------


def test_quorvel_batch_on_a_small_batch(tmp_path, source):
    def respond(path, body):
        prompt = body["messages"][1]["content"]
        turns = sum(1 for m in body["messages"] if m["role"] == "assistant")
        if prompt == "explode":
            return Turn(status=400)
        if turns == 0:
            return Turn(calls=[("c1", "Bash", {"command": f"echo {prompt} > answer.txt && cat keep.txt"})])
        return Turn(text=f"wrote {prompt}")

    api = FakeAPI(respond)
    file = tmp_path / "tasks.jsonl"
    file.write_text("".join(json.dumps({"id": f"t{n}", "prompt": p, "workspace": "src"}) + "\n"
                            for n, p in enumerate(["alpha", "beta", "explode"])))
    env = {**os.environ, "OPENAI_API_KEY": "sk-test"}
    command = [sys.executable, "-m", "quorvel.cli", "batch", str(file), "--out", str(tmp_path / "out"),
               "--model", "m", "--api", "openai-chat", "--base-url", api.base_url, "--concurrency", "2",
               "--timeout", "60"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    finally:
        api.close()
    assert done.returncode == 0, done.stderr
    lines = {line["id"]: line for line in results(tmp_path / "out")}
    assert {i: (line["status"], line["answer"]) for i, line in lines.items()} == {
        "t0": ("done", "wrote alpha"), "t1": ("done", "wrote beta"), "t2": ("error", None)}
    assert "BadRequestError" in lines["t2"]["error"]
    assert "+alpha\n" in (tmp_path / "out" / "patches" / "t0.diff").read_text()
    assert "done          2" in done.stderr and "error         1" in done.stderr
    assert all("sk-test" not in json.dumps(body) for body in api.requests)
    # the tools saw the working copy; the key never reached the manifest
    seen = [body["messages"][-1]["content"] for body in api.requests if body["messages"][-1]["role"] == "tool"]
    assert seen == ["original\n", "original\n"]
    assert "sk-test" not in (tmp_path / "out" / "manifest.json").read_text()


def test_quorvel_batch_usage_errors(tmp_path):
    file = tmp_path / "tasks.jsonl"
    file.write_text('{"id": "a/b", "prompt": "p"}\n')
    done = subprocess.run([sys.executable, "-m", "quorvel.cli", "batch", str(file), "--out", str(tmp_path / "o"),
                           "--model", "m"], capture_output=True, text=True)
    assert done.returncode == 2 and "tasks.jsonl:1: task id 'a/b'" in done.stderr
    assert not (tmp_path / "o").exists()
