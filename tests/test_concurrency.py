import os
import subprocess
import threading
import time

import pytest

import _quorvel
from conftest import tool_use
from test_bash import children, gone

BUSY = "Engine is busy: step() is running in another thread"


def ticks_during(fn):
    """How often a thread that sleeps 1 ms at a time ticks while fn() runs."""
    count, stop = [0], threading.Event()

    def tick():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        fn()
    finally:
        stop.set()
        t.join()
    return count[0]


def bash_sleep(engine, seconds=1):
    engine.step([tool_use("Bash", {"command": f"sleep {seconds}"})])
    assert engine.messages[-1]["content"][0]["content"] == "(no output)"


@pytest.mark.parametrize("setting", [{"release_gil": True}, {"threads": 2}])
def test_other_threads_run_during_a_command(setting):
    engine = _quorvel.Engine()
    for name, value in setting.items():
        setattr(engine, name, value)
    free = ticks_during(lambda: time.sleep(1))
    assert ticks_during(lambda: bash_sleep(engine)) >= free / 2


def test_default_mode_holds_the_lock():
    engine = _quorvel.Engine()
    assert (engine.release_gil, engine.threads) == (False, 1)
    # The ticker gets only the turns around the command, against about 900 when it runs free.
    assert ticks_during(lambda: bash_sleep(engine)) <= 5


def test_threads_must_be_positive():
    engine = _quorvel.Engine()
    with pytest.raises(ValueError, match="threads must be at least 1"):
        engine.threads = 0
    assert engine.threads == 1


@pytest.mark.parametrize("setting", [{"release_gil": True}, {"threads": 3}])
def test_busy_from_another_thread(tmp_path, setting):
    engine = _quorvel.Engine()
    sub = _quorvel.SubAgent("helper", model=None)
    engine.add_subagent("helper", sub)
    for name, value in setting.items():
        setattr(engine, name, value)
    started = tmp_path / "started"
    reply = [tool_use("Bash", {"command": f"touch {started}; sleep 1"}, id=f"b{i}") for i in range(2)]
    worker = threading.Thread(target=engine.step, args=(reply,))
    worker.start()
    refused = []
    try:
        while not started.exists():
            time.sleep(0.005)
        for use in (lambda: engine.messages, lambda: engine.step([{"type": "text", "text": "x"}]),
                    lambda: engine.add("user", "x"), lambda: setattr(engine, "threads", 1),
                    lambda: sub.messages, lambda: sub.step([{"type": "text", "text": "x"}])):
            with pytest.raises(RuntimeError) as caught:
                use()
            refused.append(str(caught.value))
    finally:
        worker.join()
    assert set(refused) == {BUSY}
    assert [b["tool_use_id"] for b in engine.messages[-1]["content"]] == ["b0", "b1"]
    assert engine.threads == setting.get("threads", 1)


class Upper(_quorvel.ToolBase):
    def name(self):
        return "Upper"

    def description(self):
        return "upper-cases"

    def call(self, input_json):
        return input_json["text"].upper()


def mixed_engine(threads, root):
    engine = _quorvel.Engine()
    engine.threads = threads
    seen = []  # noqa: F841

    @engine.tool("add", "adds")
    def add(a: int, b: int):
        # Python tools may use their own engine from a worker thread.
        seen.append(len(engine.messages))
        return a + b

    @engine.tool("fail", "fails")
    def fail():
        raise ValueError("no")

    engine.register_tool(Upper())
    return engine


def mixed_reply(root):
    calls = [
        ("Bash", {"command": "echo one; sleep 0.2; echo two"}),
        ("Read", {"file_path": str(root / "a.txt")}),
        # The writes land outside the searched folder: their order against the searches is free.
        ("Write", {"file_path": str(root / "w" / "new.txt"), "content": "fresh\n"}),
        ("Edit", {"file_path": str(root / "w" / "b.txt"), "old_string": "beta", "new_string": "BETA"}),
        ("Grep", {"pattern": "alpha|gamma", "path": str(root / "s"), "output_mode": "content"}),
        ("Glob", {"pattern": "**/*.txt", "path": str(root / "s")}),
        ("add", {"a": 2, "b": 3}),
        ("fail", {}),
        ("Upper", {"text": "shout"}),
        ("Nope", {}),
        ("Bash", {"command": "exit 3"}),
        ("Read", {"file_path": str(root / "missing")}),
    ]
    return [tool_use(name, args, id=f"u{i}") for i, (name, args) in enumerate(calls)]


def test_parallel_results_match_sequential(tmp_path):
    outputs = []
    for threads in (1, 4):
        root = tmp_path / "tree"
        if root.exists():
            subprocess.run(["rm", "-rf", str(root)], check=True)
        (root / "s" / "d").mkdir(parents=True)
        (root / "w").mkdir()
        (root / "a.txt").write_text("alpha\n")
        (root / "w" / "b.txt").write_text("beta\n")
        (root / "s" / "d" / "c.txt").write_text("gamma alpha\n")
        (root / "s" / "e.txt").write_text("alpha\n")
        engine = mixed_engine(threads, root)
        assert engine.step(mixed_reply(root)) is False
        outputs.append((engine.messages, sorted(p.name for p in root.rglob("*")), (root / "w" / "b.txt").read_text()))
    assert outputs[0] == outputs[1]
    results = outputs[1][0][-1]["content"]
    assert [b["tool_use_id"] for b in results] == [f"u{i}" for i in range(12)]
    assert results[0]["content"].split() == ["one", "two"] and results[6]["content"] == "5"


# Spellings of one file, taken in turn by the calls of one reply. The file is f.txt in
# the working directory; "made" names a file (and directories) the first call creates.
WRITE_SPELLINGS = {
    "relative and absolute": ["f.txt", "{root}/f.txt", "./f.txt"],
    "dot-dot": ["f.txt", "d/../f.txt", "d/e/../../f.txt"],
    "symbolic link to the file": ["f.txt", "link.txt"],
    "symbolic link to a directory": ["f.txt", "dlink/f.txt", "dlink/dlink/f.txt"],
    "hard link": ["f.txt", "hard.txt"],
    "dangling link, made by the first call": ["dangle.txt", "target.txt"],
    "made by the first call, with its directories": ["new/sub/../g.txt", "{root}/new/g.txt", "new/./g.txt"],
}


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "f.txt").write_text("<0>")
    os.link(tmp_path / "f.txt", tmp_path / "hard.txt")
    os.symlink("f.txt", tmp_path / "link.txt")
    os.symlink(".", tmp_path / "dlink")
    os.symlink("target.txt", tmp_path / "dangle.txt")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("engine_cwd", [False, True], ids=["process cwd", "engine cwd"])
@pytest.mark.parametrize("spellings", WRITE_SPELLINGS.values(), ids=WRITE_SPELLINGS.keys())
def test_calls_writing_one_file_run_in_reply_order(workdir, spellings, engine_cwd, tmp_path_factory, monkeypatch):
    # Each edit finds only what the one before it wrote: run out of order, one fails
    # or an update is lost. Reads, a command and edits of other files run beside them.
    paths = [s.format(root=workdir) for s in spellings]
    made = not os.path.exists(paths[0])
    calls = [("Write", {"file_path": paths[0], "content": "<0>"})] if made else []
    for i in range(24):
        calls.append(("Edit", {"file_path": paths[i % len(paths)], "old_string": f"<{i}>", "new_string": f"<{i + 1}>"}))
        calls.append(("Write", {"file_path": f"other{i % 3}.txt", "content": str(i)}))
        calls.append(("Read", {"file_path": "d/../hard.txt"}) if i % 2 else ("Bash", {"command": "true"}))
    if engine_cwd:
        # Relative paths name files in the engine's directory, not the process's.
        monkeypatch.chdir(tmp_path_factory.mktemp("elsewhere"))
    engine = _quorvel.Engine(cwd=str(workdir) if engine_cwd else None)
    engine.threads = 4
    engine.step([tool_use(name, args, id=f"u{i}") for i, (name, args) in enumerate(calls)])
    results = {b["tool_use_id"]: b["content"] for b in engine.messages[-1]["content"]}
    edits = [results[f"u{i}"] for i, (name, _) in enumerate(calls) if name == "Edit"]
    assert edits == [f"OK: Replaced 1 occurrence(s) in {args['file_path']}" for name, args in calls if name == "Edit"]
    assert (workdir / paths[-1]).read_text() == "<24>"
    assert sorted((workdir / f"other{k}.txt").read_text() for k in range(3)) == ["21", "22", "23"]


def test_parallel_step_hands_off_to_subagents():
    engine = _quorvel.Engine()
    engine.threads = 2
    sub = _quorvel.SubAgent("helper", model=None)
    engine.add_subagent("helper", sub)
    reply = [tool_use("helper", {"task": "go"}, id="s"), tool_use("Bash", {"command": "echo hi"}, id="b")]
    assert engine.step(reply) is False
    assert engine.messages[-1]["role"] == "assistant" and sub.is_running()
    sub.step([{"type": "text", "text": "done"}])
    assert [(b["tool_use_id"], b["content"]) for b in engine.messages[-1]["content"]] == [("s", "done"), ("b", "hi\n")]


def test_ctrl_c_stops_every_command_of_a_parallel_step(tmp_path):
    engine = _quorvel.Engine()
    engine.threads = 3
    fds_before, kids_before = set(os.listdir("/proc/self/fd")), children()
    reply = [tool_use("Bash", {"command": f"echo $$ > {tmp_path}/p{i}; exec sleep 30", "timeout": 0}, id=f"c{i}")
             for i in range(3)]
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        engine.step(reply)
    killer.wait()
    assert time.monotonic() - started < 10
    pids = [int((tmp_path / f"p{i}").read_text()) for i in range(3)]
    assert all(gone(pid) for pid in pids)
    assert children() == kids_before and set(os.listdir("/proc/self/fd")) == fds_before
    assert engine.messages[-1]["role"] == "assistant"


def test_keyboard_interrupt_from_a_python_tool_stops_the_workers():
    engine = _quorvel.Engine()
    engine.threads = 2

    @engine.tool("stop", "stops")
    def stop():
        raise KeyboardInterrupt

    reply = [tool_use("Bash", {"command": "sleep 30", "timeout": 0}, id=f"a{i}") for i in range(2)]
    reply.append(tool_use("stop", {}, id="b"))
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        engine.step(reply)
    assert time.monotonic() - started < 10


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    for d in range(40):  # more files than the parallel search queues at once
        sub = root / f"dir{d:02}" / ("deep" if d % 3 else "")
        sub.mkdir(parents=True, exist_ok=True)
        for f in range(30):
            lines = [f"line {n} {'needle' if (n + f + d) % 7 == 0 else 'hay'} {d}-{f}" for n in range(20)]
            (sub / f"file{f:02}.{'py' if f % 2 else 'txt'}").write_text("\n".join(lines) + "\n")
    return root


GREP_CASES = [
    {"output_mode": "files_with_matches"},
    {"output_mode": "content", "-n": True},
    {"output_mode": "content", "-C": 1, "offset": 7, "head_limit": 40},
    {"output_mode": "count"},
    {"output_mode": "count", "offset": 3, "head_limit": 5},
    {"output_mode": "files_with_matches", "offset": 10, "head_limit": 20},
    {"output_mode": "content", "glob": "*.py", "head_limit": 1},
]


@pytest.mark.parametrize("args", GREP_CASES)
def test_grep_output_is_the_same_with_threads(tree, args):
    out = []
    for threads in (1, 4):
        engine = _quorvel.Engine()
        engine.threads = threads
        engine.step([tool_use("Grep", {"pattern": "needle", "path": str(tree), **args})])
        out.append(engine.messages[-1]["content"][0]["content"])
    assert out[0] == out[1] and "needle" in out[0] or "dir" in out[0]


@pytest.mark.parametrize("pattern", ["**/*.py", "dir0*/**/file1*.txt", "*"])
def test_glob_output_is_the_same_with_threads(tree, pattern):
    out = []
    for threads in (1, 4):
        engine = _quorvel.Engine()
        engine.threads = threads
        engine.step([tool_use("Glob", {"pattern": pattern, "path": str(tree)})])
        out.append(engine.messages[-1]["content"][0]["content"])
    assert out[0] == out[1]


def heartbeats_during(coro_factory):
    """How often an asyncio task that sleeps 10 ms at a time beats while the coroutine runs."""
    import asyncio

    async def main():
        beats = [0]
        done = asyncio.Event()

        async def heart():
            while not done.is_set():
                beats[0] += 1
                await asyncio.sleep(0.01)

        task = asyncio.create_task(heart())
        try:
            result = await coro_factory()
        finally:
            done.set()
            await task
        return beats[0], result

    return asyncio.run(main())


def test_astep_keeps_the_event_loop_running():
    import quorvel

    engine = _quorvel.Engine()
    beats, done = heartbeats_during(lambda: quorvel.astep(engine, [tool_use("Bash", {"command": "sleep 1"})]))
    assert done is False and beats >= 50
    assert engine.release_gil is False  # the engine's own setting is back


def test_arun_keeps_the_event_loop_running():
    import quorvel

    replies = iter([[tool_use("Bash", {"command": "sleep 1"})], [{"type": "text", "text": "slept"}]])
    agent = quorvel.Agent(lambda system, messages, tools: next(replies))
    beats, result = heartbeats_during(lambda: agent.arun("sleep"))
    assert result.answer == "slept" and beats >= 50
    assert agent.engine.release_gil is False
