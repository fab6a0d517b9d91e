import os
import resource
import signal
import subprocess
import time

import pytest

import _quorvel
from conftest import run_tool


# Every test here runs with the built-in tools in each description style.
@pytest.fixture
def engine(each_style_engine):
    return each_style_engine


def bash(engine, command, **kw):
    block = run_tool(engine, "Bash", {"command": command, **kw})
    assert "is_error" not in block
    return block["content"]


def gone(pid, wait=5.0):
    """True once `pid` has ended: no longer there, or a zombie that is not ours to reap."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state == "Z" and str(pid) not in children():
            return True
        time.sleep(0.02)
    return False


def children():
    kids = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            kids.update(f.read().split())
    return kids


def test_schema_and_description():
    engine = _quorvel.Engine()
    schema = next(s for s in engine.tool_schemas() if s["name"] == "Bash")
    assert schema["description"] == (
        "Executes a shell command and returns combined stdout+stderr.\n"
        "Unix: runs via /bin/sh -c (select-based timeout, SIGKILL termination)."
    )
    assert schema["input_schema"] == {
        "type": "object",
        "properties": {
            "command": {"type": "string", "description": "Shell command to execute"},
            "description": {"type": "string", "description": "Command description (optional, ignored)"},
            "timeout": {
                "type": "integer",
                "description": "Timeout in milliseconds. Default: 120000 (2 min). 0 means unlimited.",
                "default": 120000,
            },
            "run_in_background": {
                "type": "boolean",
                "description": "Run in background \u2014 not currently supported (ignored)",
            },
        },
        "required": ["command"],
    }


@pytest.mark.parametrize(
    "command, expected",
    [
        ("true", "(no output)"),
        ("false", "\n[Exit code: 1]"),
        ("echo hi", "hi\n"),
        ("echo hi; exit 3", "hi\n\n[Exit code: 3]"),
        ("exit 255", "\n[Exit code: 255]"),
        ("echo err >&2", "err\n"),
        ("printf a; printf b >&2; printf c", "abc"),
        # A shell ended by a signal failed, even when it printed nothing.
        ("kill -9 $$", "\n[Killed by signal 9 (SIGKILL)]"),
        # (the shell's last program runs without a preloaded sanitizer, whose handler would
        # catch the SIGSEGV: make test-asan preloads one)
        ("echo hi; exec env -u LD_PRELOAD sh -c 'kill -SEGV $$'", "hi\n\n[Killed by signal 11 (SIGSEGV)]"),
        ("kill -s RTMIN+2 $$", "\n[Killed by signal 36 (SIGRTMIN+2)]"),
        ("printf '\\377x'", "\ufffdx"),
        ("head -c 100000 /dev/zero | tr '\\0' x", "x" * 100000),
        # The command gets SIGPIPE's default action back: no "Broken pipe" complaints.
        ("yes | head -n 2", "y\ny\n"),
        ("echo $0", "sh\n"),
    ],
)
def test_output_and_exit_notice(engine, command, expected):
    assert bash(engine, command) == expected


def test_output_pipe_is_not_inherited(engine):
    # The shell holds the standard three and whatever the host left inheritable; the
    # read end of its own output pipe is not among them.
    inherited = {fd for fd in map(int, os.listdir("/proc/self/fd")) if fd > 2 and _inheritable(fd)}
    listed = set(map(int, bash(engine, "cd /proc/$$/fd && echo [0-9]*; true").split()))
    # Expanding the pattern opens the directory: one more descriptor, the lowest free one.
    assert listed - {0, 1, 2} - inherited == {min(set(range(3, 1000)) - inherited)}


def _inheritable(fd):
    try:
        return os.get_inheritable(fd)
    except OSError:
        return False


@pytest.mark.parametrize(
    "extra",
    [{"description": 5, "run_in_background": "yes"}, {"description": None, "run_in_background": [1]}],
)
def test_ignored_properties(engine, extra):
    assert bash(engine, "echo ok", **extra) == "ok\n"


@pytest.mark.parametrize("timeout", [0, -1, -120000])
def test_no_time_limit(engine, timeout):
    assert bash(engine, "sleep 0.2; echo done", timeout=timeout) == "done\n"


def test_timeout_kills_whole_group(engine, tmp_path):
    pidfile = tmp_path / "pids"
    started = time.monotonic()
    out = bash(engine, f"echo start; sleep 30 & echo $! > {pidfile}; wait", timeout=1000)
    assert time.monotonic() - started < 10
    assert out == "start\n\n[Timed out after 1000ms]"
    assert gone(int(pidfile.read_text()))


@pytest.mark.parametrize(
    "command, timeout, expected",
    [
        ("sleep 5", 2.7, "\n[Timed out after 2ms]"),  # truncated to whole milliseconds
        ("sleep 5", True, "\n[Timed out after 1ms]"),
        # The shell closes its output but goes on: the time limit still holds.
        ("echo early; exec >/dev/null 2>&1; sleep 30", 1000, "early\n\n[Timed out after 1000ms]"),
    ],
)
def test_timeout_forms(engine, command, timeout, expected):
    started = time.monotonic()
    assert bash(engine, command, timeout=timeout) == expected
    assert time.monotonic() - started < 10


@pytest.mark.parametrize(
    "input, message",
    [
        ({}, "[json.exception.out_of_range.403] key 'command' not found"),
        ({"command": ["ls"]}, "[json.exception.type_error.302] type must be string, but is array"),
        ({"command": "true", "timeout": "100"}, "[json.exception.type_error.302] type must be number, but is string"),
        ({"command": "true", "timeout": None}, "[json.exception.type_error.302] type must be number, but is null"),
        (7, "[json.exception.type_error.305] cannot use operator[] with a string argument with number"),
    ],
)
def test_argument_errors(engine, input, message):
    block = run_tool(engine, "Bash", input)
    assert (block["content"], block["is_error"]) == ("Error: " + message, True)


def test_nul_in_command_is_refused(engine, tmp_path):
    target = tmp_path / "kept"
    target.write_text("x")
    # Run, the command would be cut at the NUL and remove the file.
    assert bash(engine, f"rm -f {target}\x00.bak") == "Error: command contains a NUL byte"
    assert target.exists()


def test_signals_during_wait_are_retried(engine):
    fired = []
    old = signal.signal(signal.SIGALRM, lambda *a: fired.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    try:
        out = bash(engine, "sleep 0.3; echo done", timeout=0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert fired and out == "done\n"


def test_ctrl_c_stops_command(engine, tmp_path):
    pidfile = tmp_path / "pids"
    fds_before, kids_before = set(os.listdir("/proc/self/fd")), children()
    # Another process presses Ctrl-C: no thread of ours runs while the tool holds the
    # interpreter lock.
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        engine.step([{"type": "tool_use", "id": "c", "name": "Bash",
                      "input": {"command": f"echo $$ > {pidfile}; sleep 30 & echo $! >> {pidfile}; wait",
                                "timeout": 0}}])
    killer.wait()
    assert time.monotonic() - started < 10
    shell, sleeper = map(int, pidfile.read_text().split())
    assert gone(shell) and gone(sleeper)
    assert children() == kids_before and set(os.listdir("/proc/self/fd")) == fds_before
    # The interrupt is not a tool result: the conversation waits for one.
    assert engine.messages[-1]["role"] == "assistant"


def test_many_commands_leave_nothing_behind(engine):
    fds_before, kids_before = set(os.listdir("/proc/self/fd")), children()
    for i in range(200):
        if i % 20 == 0:
            out = bash(engine, "echo x; sleep 5", timeout=20)
            assert out.endswith("\n[Timed out after 20ms]")
        else:
            assert bash(engine, f"echo {i}; exit {i % 3}") == f"{i}\n" + (f"\n[Exit code: {i % 3}]" if i % 3 else "")
        engine.reset()
    assert set(os.listdir("/proc/self/fd")) == fds_before
    assert children() == kids_before


def test_descriptor_numbers_above_1024(engine):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1200:
        pytest.skip("descriptor limit too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200), hard))
    held = []
    try:
        while not held or held[-1] < 1100:
            held.append(os.dup(0))
        assert bash(engine, "echo high") == "high\n"
    finally:
        for fd in held:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_environment_and_directory_are_inherited(engine, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_PROBE", "v1")
    monkeypatch.chdir(tmp_path)
    assert bash(engine, 'echo "$QUORVEL_PROBE"; pwd') == f"v1\n{tmp_path}\n"


# ---- hostile commands: each in a child process with memory and time limits ----

from bounded import run_bounded  # noqa: E402

CEILING_NOTICE = "\n[Output truncated: more than 268,435,456 bytes]"
HELD_NOTICE = "\n[A background process still holds the output; returned once the shell exited]"


def test_stdin_is_dev_null():
    # The host's own pending input stays the host's.
    result = run_bounded(
        """
        result = [tool("Bash", {"command": "cat; echo read-done"}), sys.stdin.read()]
        """,
        stdin=b"host input\n",
    )["result"]
    assert result == ["read-done\n", "host input\n"]


def test_output_past_the_ceiling_is_cut(tmp_path):
    # 600 MB of output: kept up to the ceiling, the command still runs to its end.
    marker = tmp_path / "finished"
    result = run_bounded(
        f"""
        text = tool("Bash", {{"command": "head -c 600000000 /dev/zero | tr '\\\\0' x; echo end > {marker}; exit 3"}})
        result = [len(text), text[:3], text[-120:]]
        """
    )["result"]
    length, head, tail = result
    assert head == "xxx"
    assert tail.endswith("x" + CEILING_NOTICE + "\n[Exit code: 3]")
    assert length == 268435456 + len(CEILING_NOTICE) + len("\n[Exit code: 3]")
    assert marker.read_text() == "end\n"


@pytest.mark.parametrize("timeout", [3000, 0])
def test_background_process_holding_output(tmp_path, timeout):
    # The shell exits at once; a process it started keeps the pipe open for 30 s.
    pidfile = tmp_path / "pid"
    start = time.monotonic()
    try:
        result = run_bounded(
            f"""
            result = tool("Bash", {{"command": "setsid sh -c 'echo $$ > {pidfile}; exec sleep 30' & echo started; exit 4",
                                   "timeout": {timeout}}})
            """,
            seconds=25,
        )["result"]
        assert time.monotonic() - start < 20
        assert result == "started\n" + HELD_NOTICE + "\n[Exit code: 4]"
    finally:
        if pidfile.exists():
            try:
                os.kill(int(pidfile.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass


def test_background_process_that_closes_in_time_is_waited_for(engine):
    # Within the grace the late output still arrives, with no notice.
    assert bash(engine, "(sleep 0.2; echo late) & echo early") == "early\nlate\n"
