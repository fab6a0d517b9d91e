"""The `quorvel` command in a pseudo-terminal, against a fake API on 127.0.0.1."""

import io
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from fake_api import HOSTILE_COMMAND, HOSTILE_TEXT, KEY, FakeAPI, Turn
from quorvel import cli, events


@pytest.fixture
def api():
    server = FakeAPI()
    yield server
    server.close()


def cli_env(api):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and not k.startswith("QUORVEL_")}
    env.update(QUORVEL_API="openai-chat", QUORVEL_MODEL="fake-model", OPENAI_API_KEY=KEY)
    return env


def cli_args(api, tmp_path, *extra):
    return [sys.executable, "-m", "quorvel.cli", "--base-url", api.base_url, "--cwd", str(tmp_path), *extra]


class Terminal:
    """The command on a pseudo-terminal: read what it shows, type into it."""

    def __init__(self, argv, env, redirect=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # Ctrl-C must reach the command even when this run was started with SIGINT
            # ignored (a background job of a non-interactive shell), which exec keeps.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            for fd, path in (redirect or {}).items():  # e.g. {1: "answer.txt"}: `> answer.txt`
                os.dup2(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), fd)
            os.execve(argv[0], argv, env)
        self.seen = b""

    def expect(self, text, timeout=60, count=1, after=None):
        """Wait until `text` was shown `count` times (after the last `after`, when given)."""
        deadline = time.monotonic() + timeout

        def shown():
            start = self.seen.rfind(after.encode()) if after else 0
            return self.seen.count(text.encode(), max(start, 0))

        while shown() < count:
            assert time.monotonic() < deadline, f"{text!r} not shown; saw {self.seen.decode(errors='replace')!r}"
            if select.select([self.fd], [], [], 0.5)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                assert chunk, f"{text!r} not shown before the end; saw {self.seen.decode(errors='replace')!r}"
                self.seen += chunk

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait(self, timeout=120, again=None):
        """The command's exit status, once it ended (it fails the test after `timeout` seconds);
        `again` is typed once more every 5 seconds meanwhile."""
        deadline = time.monotonic() + timeout
        typed = time.monotonic()
        while True:  # drain, so that the command never blocks on a full terminal
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                os.close(self.fd)
                raise AssertionError(f"the command did not end; saw {self.seen.decode(errors='replace')!r}")
            if again is not None and time.monotonic() - typed > 5:
                self.type(again)
                typed = time.monotonic()
            if not select.select([self.fd], [], [], 0.5)[0]:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.seen += chunk
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


SPINNER = re.compile(rb"\r(?:[|/\\-] thinking|\x1b\[K)")
HIDDEN = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]")


def screen(seen):
    """What the person saw: the bytes shown less the spinner's own frames, with the terminal's
    CR LF as LF. It must hold no character that a terminal acts on or hides."""
    text = SPINNER.sub(b"", seen).replace(b"\r\n", b"\n").decode()
    assert not HIDDEN.search(text), f"raw {HIDDEN.search(text).group()!r} shown in {text!r}"
    return text


def shown_command(text, head):
    """The command shown under `head`, rebuilt from its numbered and wrapped rows."""
    lines, rows = [], text.split(head + "\n", 1)[1].split("\n")
    for row in rows:
        m = re.match(r"^ +(\d*)\| (.*)$", row)
        if not m:
            break
        if m.group(1):
            lines.append(m.group(2))
        else:
            lines[-1] += m.group(2)
    return lines


def bash_turns(api, command):
    api.script(Turn("Running it.", [("c1", "Bash", {"command": command})]), Turn("All done."))


@pytest.mark.parametrize("typed, ran", [("y\n", True), ("n\n", False)])
def test_asks_before_bash_on_a_terminal(api, tmp_path, typed, ran):
    bash_turns(api, "echo made > made.txt")
    term = Terminal(cli_args(api, tmp_path, "make", "a", "file"), cli_env(api))
    term.expect("-> Bash echo made > made.txt")
    term.expect("Allow Bash: echo made > made.txt\r\n[y/N")
    term.type(typed)
    term.expect("All done.")
    assert term.wait() == 0
    assert (tmp_path / "made.txt").exists() == ran
    assert api.requests[0]["stream"] is True  # on a terminal the answer streams
    result = api.requests[1]["messages"][-1]
    assert result["role"] == "tool"
    assert (result["content"] == "Error: Permission denied: Bash: the user declined this call.") != ran
    assert "<- Bash" in term.seen.decode()


@pytest.mark.parametrize("which", ["anthropic", "openai-chat", "openai-responses"])
def test_yes_runs_without_asking(api, tmp_path, which):
    api.script(Turn(None, [("c1", "Write", {"file_path": str(tmp_path / "w.txt"), "content": "hello"})]),
               Turn("Wrote it."))
    argv = cli_args(api, tmp_path, "--yes", "--api", which, "write")
    if which == "anthropic":  # its library adds the /v1 itself
        argv[argv.index("--base-url") + 1] = api.base_url[:-3]
    term = Terminal(argv, {**cli_env(api), "ANTHROPIC_API_KEY": KEY})
    term.expect("Wrote it.")
    assert term.wait() == 0
    assert (tmp_path / "w.txt").read_text() == "hello"
    assert b"Allow" not in term.seen


def run_detached(argv, env, text=True):
    """The command with no terminal at all: its own session, no controlling terminal."""
    return subprocess.run(argv, env=env, capture_output=True, text=text, stdin=subprocess.DEVNULL, timeout=60,
                          start_new_session=True)


@pytest.mark.parametrize("flags, code", [([], 2), (["--yes"], 0)])
def test_without_a_terminal_only_yes_runs_changes(api, tmp_path, flags, code):
    bash_turns(api, "echo made > made.txt")
    out = run_detached(cli_args(api, tmp_path, *flags, "go"), cli_env(api))
    assert out.returncode == code, out.stderr
    assert (tmp_path / "made.txt").exists() == (code == 0)
    if code == 2:  # declined for want of someone to ask: no answer, and the way out named
        assert out.stdout == "" and len(api.requests) == 1
        assert "Bash declined: there is no terminal" in out.stderr
        assert "--yes" in out.stderr and "--sandbox" in out.stderr
    else:
        assert out.stdout == "All done.\n" and "stream" not in api.requests[0]
        assert out.stderr.endswith("-- 1 turn, 20 tokens in (0 from the cache), 10 out\n")


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="needs a writable directory outside /tmp")
def test_sandbox_keeps_writes_in_the_working_directory(api, tmp_path):
    outside = f"/dev/shm/quorvel-cli-{os.getpid()}.txt"
    api.script(Turn(None, [("c1", "Write", {"file_path": outside, "content": "x"}),
                           ("c2", "Write", {"file_path": "inside.txt", "content": "y"})]),
               Turn("Tried."))
    out = subprocess.run(cli_args(api, tmp_path, "--yes", "--sandbox", "write"), env=cli_env(api),
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert out.returncode == 0, out.stderr
    assert not os.path.exists(outside)
    assert (tmp_path / "inside.txt").read_text() == "y"
    assert "Error: Path outside the sandbox: " + outside in json.dumps(api.requests[-1]["messages"])


def test_ctrl_c_exits_130(api, tmp_path):
    hold = threading.Event()
    api.script(Turn("never", wait=hold))
    term = Terminal(cli_args(api, tmp_path, "wait"), cli_env(api))
    deadline = time.monotonic() + 60
    while not api.requests:  # the model call is under way
        assert time.monotonic() < deadline
        time.sleep(0.05)
    term.type("\x03")
    code = term.wait()
    hold.set()
    assert code == 130
    assert b"interrupted" in term.seen


def test_ctrl_c_at_the_prompt_exits_130(api, tmp_path):
    bash_turns(api, "echo x")
    term = Terminal(cli_args(api, tmp_path, "go"), cli_env(api))
    term.expect("[y/N")
    term.type("\x03")
    # A slow build (the sanitizers') has lost the first Ctrl-C now and then: it is typed again.
    assert term.wait(again="\x03") == 130


@pytest.mark.parametrize("args, env, message", [
    (["hi"], {}, "status 401"),  # the API refuses the key
    (["--mcp", "no-such-mcp-server-q7", "hi"], {}, "no-such-mcp-server-q7"),
])
def test_errors_exit_1(api, tmp_path, args, env, message):
    api.script(Turn(status=401))
    out = subprocess.run(cli_args(api, tmp_path, *args), env={**cli_env(api), **env}, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 1
    assert message in out.stderr and KEY not in out.stderr + out.stdout


def test_mcp_server_and_help(api, tmp_path):
    server = os.path.join(os.path.dirname(__file__), "..", "examples", "mcp_server.py")
    api.script(Turn(None, [("c1", "add", {"a": 1, "b": 2})]), Turn("Three."))
    out = subprocess.run(cli_args(api, tmp_path, "--mcp", f"{sys.executable} {server}", "add"), env=cli_env(api),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.dumps(api.requests[1]).count('"content": "3.0"') == 1
    help_text = subprocess.run([sys.executable, "-m", "quorvel.cli", "--help"], capture_output=True, text=True,
                               timeout=60).stdout
    for flag in ("--model", "--api", "--base-url", "--mcp", "--mcp-url", "--max-turns", "--cwd", "--yes"):
        assert flag in help_text


def test_hostile_text_is_shown_escaped_and_whole(api, tmp_path):
    (tmp_path / "notes.txt").write_text("line\x1b[2J\r\u202eout\n")
    api.script(Turn(None, [("c1", "Read", {"file_path": "notes.txt"}), ("c2", "Bash", {"command": HOSTILE_COMMAND})]),
               Turn(HOSTILE_TEXT))
    term = Terminal(cli_args(api, tmp_path, "go"), cli_env(api))
    term.expect("[y/N")
    term.type("n: use the test database\n")
    term.expect("pwned")
    assert term.wait() == 0
    text = screen(term.seen)
    for head in ("-> Bash", "Allow Bash:"):  # the tool line and the question both show it all
        first, second = shown_command(text, head)
        assert first.startswith("echo shown\\r\\x1b[2K\\x1b[1Gtouch hidden.txt\\x07\\x1b]0;title\\x07"
                                "\\x1b]52;c;c2VjcmV0\\x07\\x9b2J \\u202etxt.fdp\\u202c \\u2066x\\u2069 "
                                "a\\u200bb\\ufeff\\u2028xxx")
        assert first.endswith("x TAIL") and second == "echo second line"
    assert "<- Read ok" in text and "line\\x1b[2J\\r\\u202eout" in text
    assert "Done.\\x1b[2J\\x1b]0;pwned\\x07\\r\\u202eevil\\u200b" in text  # the answer, on a terminal
    assert not (tmp_path / "hidden.txt").exists()
    result = api.requests[1]["messages"][-1]
    assert result["content"] == "Error: Permission denied: Bash: the user declined this call: use the test database"


def test_answer_is_exact_when_not_on_a_terminal(api, tmp_path):
    api.script(Turn(HOSTILE_TEXT))
    out = run_detached(cli_args(api, tmp_path, "go"), cli_env(api), text=False)
    assert out.returncode == 0 and out.stdout.decode() == HOSTILE_TEXT + "\n"


LINES = "".join(f"line {n}\n" for n in range(100))


@pytest.mark.parametrize("name, tool_input, shown", [
    ("Write", {"file_path": "f.txt", "content": "one\nTWO\nthree\n"}, ["--- f.txt", "+++ f.txt", "-two", "+TWO"]),
    ("Write", {"file_path": "new.txt", "content": LINES}, ["--- /dev/null", "+line 36", "... 63 more lines not shown"]),
    ("Edit", {"file_path": "f.txt", "old_string": "three", "new_string": "3"}, ["-three", "+3"]),
    ("Edit", {"file_path": "f.txt", "old_string": "absent", "new_string": "x\r"}, ["-absent", "+x\\r"]),
    ("Write", {"file_path": "fifo", "content": "x\n"}, ["+x"]),  # never opened to read: it would block
    ("Write", {"file_path": "long.txt", "content": "a" * 1000 + "!"}, ["+" + "a" * 399 + " ... (602 more characters not shown)"]),
    ("Bash", {"command": "true"}, []),
    ("WebFetch", {"url": "http://127.0.0.1:9/?q=secret", "prompt": "p"}, ["http://127.0.0.1:9/?q=secret"]),
    ("Read", {"file_path": "../outside.txt"}, ["../outside.txt"]),
    ("Grep", {"pattern": "x", "path": "/"}, ["x in /"]),
    ("Glob", {"pattern": "*", "path": "link"}, ["* in link"]),  # a link inside that leads out
    ("Read", {"file_path": "f.txt"}, None),  # inside the working directory: not asked
    ("Grep", {"pattern": "x"}, None),
    ("Glob", {"pattern": "*", "path": "sub/.."}, None),
])
def test_what_is_asked(api, tmp_path, name, tool_input, shown):
    (tmp_path / "f.txt").write_text("one\ntwo\nthree\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "link").symlink_to("/")
    os.mkfifo(tmp_path / "fifo")
    api.script(Turn(None, [("c1", name, tool_input)]), Turn("All done."))
    term = Terminal(cli_args(api, tmp_path, "go"), cli_env(api))
    if shown is not None:
        term.expect("[y/N")
        term.type("n\n")
    term.expect("All done.")
    assert term.wait() == 0
    text = screen(term.seen)
    result = api.requests[1]["messages"][-1]["content"]
    if shown is None:
        assert "Allow" not in text and "Permission denied" not in result
        return
    question = text.split(f"Allow {name}:", 1)[1].split("[y/N", 1)[0]
    rows = [row.strip() for row in question.split("\n")]
    for row in shown:
        assert row in rows or row in rows[0] or row in "".join(rows), question  # a row, or wrapped rows
    assert result == f"Error: Permission denied: {name}: the user declined this call."
    assert (tmp_path / "f.txt").read_text() == "one\ntwo\nthree\n" and not (tmp_path / "new.txt").exists()


def test_huge_changes_are_not_compared(tmp_path):
    from quorvel._confirm import change_preview

    (tmp_path / "big.txt").write_text("x\n" * 20_000)
    assert change_preview("Write", {"file_path": str(tmp_path / "big.txt"), "content": "y\n" * 20_000}) == [
        "(not compared: 20,000 lines now, 20,000 lines after)"]


def test_prompts_reach_the_terminal_when_output_is_redirected(api, tmp_path):
    bash_turns(api, "echo made > made.txt")
    answer, log = tmp_path / "answer.txt", tmp_path / "log.txt"
    term = Terminal(cli_args(api, tmp_path, "go"), cli_env(api), redirect={1: str(answer), 2: str(log)})
    term.expect("Allow Bash: echo made > made.txt")
    term.type("y\n")
    assert term.wait() == 0
    assert answer.read_text() == "All done.\n"
    assert "-> Bash echo made > made.txt" in log.read_text() and "Allow" not in log.read_text()
    assert (tmp_path / "made.txt").exists()


@pytest.mark.parametrize("flags, key", [([], KEY), (["--sandbox"], KEY),
                                        (["--api-key-env", "MY_MODEL_KEY"], "sk-my-own")],
                         ids=["plain", "sandbox", "api-key-env"])
def test_children_never_see_the_api_keys(api, tmp_path, flags, key):
    server = os.path.join(os.path.dirname(__file__), "..", "examples", "mcp_server.py")
    api.script(Turn(None, [("c1", "Bash", {"command": "env"})]), Turn("Done."))
    mcp = f"sh -c 'env > mcp-env.txt; exec {sys.executable} {os.path.abspath(server)}'"
    env = {**cli_env(api), "ANTHROPIC_API_KEY": "sk-ant-other"}
    if "--api-key-env" in flags:
        env["MY_MODEL_KEY"] = "sk-my-own"
    out = run_detached(cli_args(api, tmp_path, "--yes", "--mcp", mcp, *flags, "go"), env)
    assert out.returncode == 0, out.stderr
    assert api.headers[0]["authorization"] == f"Bearer {key}"  # the client read its key first
    seen = api.requests[1]["messages"][-1]["content"] + (tmp_path / "mcp-env.txt").read_text()
    assert "PATH=" in seen
    for secret in (KEY, "sk-ant-other", "sk-my-own", "OPENAI_API_KEY", "MY_MODEL_KEY"):
        assert secret not in seen


@pytest.mark.parametrize("flags, cap", [([], 30_000), (["--max-result-bytes", "1000"], 1000),
                                        (["--max-result-bytes", "0"], None)])
def test_tool_results_are_capped(api, tmp_path, flags, cap):
    api.script(Turn(None, [("c1", "Bash", {"command": "seq 1 100000"})]), Turn("Done."))
    out = run_detached(cli_args(api, tmp_path, "--yes", *flags, "go"), cli_env(api))
    assert out.returncode == 0, out.stderr
    result = api.requests[1]["messages"][-1]["content"]
    if cap is None:
        assert result.split() == [str(n) for n in range(1, 100001)]
        return
    assert len(result.encode()) <= cap + 400 and result.startswith("1\n2\n") and result.endswith("100000\n")
    kept = re.search(r"/\S*quorvel-results-[^/\s]+/", result).group()
    assert not os.path.exists(kept)  # removed at exit


@pytest.mark.parametrize("typed, expected", [
    ("y\n", True), ("YES\n", True), ("\n", False), ("n\n", False), ("", False),
    ("n: use the test database\n", "the user declined this call: use the test database"),
    ("No:  later \n", "the user declined this call: later"),
    ("not now\n", "the user declined this call: not now"),
])
def test_answers(typed, expected):
    assert cli.verdict(typed) == expected


def test_time_spent_asking_is_not_tool_time(monkeypatch):
    clock = [100.0]
    monkeypatch.setattr(cli.time, "perf_counter", lambda: clock[0])

    class Person:
        out = io.StringIO()

        def can_ask(self):
            return True

        def ask(self, prompt):
            clock[0] += 7.5  # the person thinks it over
            return "y\n"

    screen_out = io.StringIO()
    reporter = cli.Reporter(screen_out)
    ask = cli.ask_on_terminal(reporter, False, Person(), [])
    reporter(events.ModelReply("", "tool_use", None, 1.0))
    assert ask("Bash", {"command": "make"}) is True
    reporter(events.ToolResult("", "c1", "Bash", "built", False, 7.8))
    assert "<- Bash ok (0.3 s): built" in screen_out.getvalue()


@pytest.fixture(params=["prompt_toolkit", "readline"])
def line_editor(request, tmp_path_factory):
    """The environment for each way of reading tasks: prompt_toolkit, or input() when it is absent."""
    if request.param == "prompt_toolkit":
        pytest.importorskip("prompt_toolkit")
        return {"PROMPT_TOOLKIT_NO_CPR": "1"}
    hide = tmp_path_factory.mktemp("without-prompt-toolkit")
    (hide / "prompt_toolkit.py").write_text("raise ImportError('hidden for this test')\n")
    return {"PYTHONPATH": f"{os.getcwd()}:{hide}"}


def test_interactive_session(api, tmp_path, line_editor):
    api.script(Turn("Answer one."), Turn("Answer two."))
    term = Terminal(cli_args(api, tmp_path), {**cli_env(api), **line_editor})
    term.expect("quorvel>")
    term.type("first task\r")
    term.expect("Answer one.")
    term.expect("-- 0 turns")  # the run's last line; the next prompt follows
    term.expect("quorvel>", after="-- 0 turns")  # keys typed before it could reach the terminal in line mode
    term.type("\x1b[A")  # up: the last task again, from the history
    term.type(" again\r")
    term.expect("Answer two.")
    term.expect("-- 0 turns", count=2)
    term.expect("quorvel>", after="-- 0 turns")
    term.type("\x04")  # Ctrl-D
    assert term.wait() == 0
    assert term.seen.count(b"-- 0 turns") == 2
    sent = json.dumps(api.requests[1]["messages"])  # one conversation
    assert sent.index("first task") < sent.index("Answer one.") < sent.index("first task again")


@pytest.mark.parametrize("turn, code", [(Turn("It said hi."), 0), (Turn("cut", stop="max_tokens"), 1)])
def test_output_json(api, tmp_path, turn, code):
    api.script(Turn(None, [("c1", "Bash", {"command": "echo hi"})]), turn)
    out = run_detached(cli_args(api, tmp_path, "--yes", "--output", "json", "go"), cli_env(api))
    assert out.returncode == code, out.stderr
    got = json.loads(out.stdout)
    assert {k: got[k] for k in ("answer", "output", "stop_reason", "turns")} == {
        "answer": turn.text if code == 0 else None, "output": None,
        "stop_reason": "end" if code == 0 else "max_tokens", "turns": 1}
    assert got["usage"]["input_tokens"] == 20 and got["usage"]["output_tokens"] == 10


def test_output_schema(api, tmp_path):
    from quorvel.agent import Agent
    import inspect

    schema = tmp_path / "schema.json"
    schema.write_text(json.dumps({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}))
    api.script(Turn('{"n": 3}'))
    out = run_detached(cli_args(api, tmp_path, "--output", "json", "--output-schema", str(schema), "count"),
                       cli_env(api))
    if "output_type" in inspect.signature(Agent).parameters:
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout)["output"] == {"n": 3}
    else:
        assert out.returncode == 2 and out.stdout == ""
        assert "--output-schema is not supported yet" in out.stderr


@pytest.mark.parametrize("args, message", [
    (["--output", "json"], "--output json needs a task"),
    (["--output-schema", "/no/such/file.json", "go"], "--output-schema: "),
    (["--output-schema", "/dev/null", "go"], "--output-schema: "),
    (["--max-result-bytes", "-1", "go"], "--max-result-bytes must be"),
    (["--api-key-env", "QUORVEL_UNSET_KEY_VARIABLE", "go"], "QUORVEL_UNSET_KEY_VARIABLE is not set"),
    (["--max-cost", "1", "go"], "--max-cost needs --prices"),
    (["--prices", "/no/such/file.json", "go"], "--prices: "),
    (["--prices", "/dev/null", "go"], "--prices: "),
    (["--max-tokens-total", "0", "go"], "--max-tokens-total must be above 0"),
])
def test_usage_errors_exit_2(api, tmp_path, args, message):
    out = run_detached(cli_args(api, tmp_path, *args), cli_env(api))
    assert out.returncode == 2 and out.stdout == "" and message in out.stderr
    assert not api.requests


def test_prices_give_the_cost_and_a_budget_stops_the_run(api, tmp_path):
    prices = tmp_path / "prices.json"
    prices.write_text(json.dumps({"fake-model": {"input": 2.0, "output": 10.0, "cache_read": 0.5}}))
    api.script(Turn("Hello.", usage=(10, 5)))
    out = run_detached(cli_args(api, tmp_path, "--prices", str(prices), "hi"), cli_env(api))
    assert out.returncode == 0 and out.stderr.endswith("-- 0 turns, 10 tokens in (0 from the cache), 5 out, "
                                                       "cost 0.0001\n"), out.stderr
    # 1,100 tokens, and the next call would send them all again: past 2,000, so no command runs
    api.script(Turn(None, [("c1", "Bash", {"command": "touch ran.txt"})], usage=(1000, 100), cache=(400, 0)),
               Turn("never"))
    out = run_detached(cli_args(api, tmp_path, "--yes", "--prices", str(prices), "--max-tokens-total", "2000", "go"),
                       cli_env(api))
    assert out.returncode == 1 and len(api.requests) == 2 and not (tmp_path / "ran.txt").exists()
    assert out.stderr.endswith("quorvel: no answer (stopped: budget)\n"
                               "-- 0 turns, 1,000 tokens in (400 from the cache), 100 out, cost 0.0024\n"), out.stderr
