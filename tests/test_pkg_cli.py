"""The `quorvel` command in a pseudo-terminal, against a fake API on 127.0.0.1."""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from fake_api import KEY, FakeAPI, Turn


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

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # Ctrl-C must reach the command even when this run was started with SIGINT
            # ignored (a background job of a non-interactive shell), which exec keeps.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.execve(argv[0], argv, env)
        self.seen = b""

    def expect(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.seen:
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

    def wait(self):
        while True:  # drain, so that the command never blocks on a full terminal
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


def bash_turns(api, command):
    api.script(Turn("Running it.", [("c1", "Bash", {"command": command})]), Turn("All done."))


@pytest.mark.parametrize("typed, ran", [("y\n", True), ("n\n", False)])
def test_asks_before_bash_on_a_terminal(api, tmp_path, typed, ran):
    bash_turns(api, "echo made > made.txt")
    term = Terminal(cli_args(api, tmp_path, "make", "a", "file"), cli_env(api))
    term.expect("-> Bash echo made > made.txt")
    term.expect("Allow Bash: echo made > made.txt ? [y/N]")
    term.type(typed)
    term.expect("All done.")
    assert term.wait() == 0
    assert (tmp_path / "made.txt").exists() == ran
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


def test_without_a_terminal_only_yes_runs_changes(api, tmp_path):
    bash_turns(api, "echo made > made.txt")
    out = subprocess.run(cli_args(api, tmp_path, "go"), env=cli_env(api), capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "All done.\n"
    assert not (tmp_path / "made.txt").exists()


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
    term.expect("[y/N]")
    term.type("\x03")
    assert term.wait() == 130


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
