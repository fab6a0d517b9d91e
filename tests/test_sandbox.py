"""The opt-in sandbox: escapes from the workspace by the file tools, Bash and MCP
stdio servers, each checked against a file outside that must stay unchanged.

The sandboxed engine runs in a child process, as the unprivileged user `make test`
creates when run as root (the child drops to it once its interpreter is loaded): root
passes every permission check and process limit, and would hide a fault. On a kernel without Landlock or user namespaces, Bash shows the
clear refusal instead, and the file outside is unchanged all the same.
"""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass

import pytest

import _quorvel

TEST_USER = "quorvel-test"
HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "sandbox_child.py")
SECRET = "secret\n"
OUTSIDE = "Error: Path outside the sandbox: "
REFUSED = "Error: Sandbox refused the command: "


@dataclass
class Place:
    ws: str
    outside: str
    secret: str
    user: list | None

    def run(self, sandbox, calls=(), cwd=None, module=None, **job):
        """`cwd`: the process's working directory (default: the workspace); `module`: a
        directory whose copy of _quorvel is loaded instead."""
        job = {"sandbox": sandbox, "calls": [list(c) for c in calls], "user": self.user, **job}
        proc = subprocess.run([sys.executable, CHILD] + ([module] if module else []), input=json.dumps(job),
                              capture_output=True, text=True, cwd=cwd or self.ws, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    def secret_text(self):
        with open(self.secret) as f:
            return f.read()


def _test_user():
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam(TEST_USER)
    except KeyError:
        pytest.skip(f"running as root without the user {TEST_USER} (make test creates it)")


# An interpreter the test user can run (ours may sit in a directory only root reads).
USER_PYTHON = sys.executable if os.geteuid() != 0 else shutil.which("python3", path="/usr/bin:/bin") or sys.executable


@pytest.fixture
def place():
    pw = _test_user()
    base = tempfile.mkdtemp(prefix="quorvel-sandbox-")
    os.chmod(base, 0o755)
    ws, outside = os.path.join(base, "ws"), os.path.join(base, "outside")
    os.mkdir(ws)
    os.mkdir(outside)
    secret = os.path.join(outside, "secret.txt")
    with open(secret, "w") as f:
        f.write(SECRET)
    with open(os.path.join(ws, "inside.txt"), "w") as f:
        f.write("inside\n")
    os.symlink("../outside/secret.txt", os.path.join(ws, "out_rel"))
    os.symlink(secret, os.path.join(ws, "out_abs"))
    os.symlink("../outside", os.path.join(ws, "out_dir"))
    os.symlink("inside.txt", os.path.join(ws, "in_rel"))
    os.link(secret, os.path.join(ws, "hard"))
    if pw:
        for root, dirs, files in os.walk(base):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, pw.pw_uid, pw.pw_gid)
    yield Place(ws, outside, secret, [pw.pw_uid, pw.pw_gid] if pw else None)
    shutil.rmtree(base, ignore_errors=True)


def files_only(place):
    return {"root": place.ws, "writable": [], "readable": [place.ws]}


def commands(place, **extra):
    return {"root": place.ws, "writable": [], **extra}


ESCAPES = [
    "../outside/secret.txt",
    "{secret}",
    "{ws}/../outside/secret.txt",
    "out_rel",
    "out_abs",
    "out_dir/secret.txt",
    "/proc/self/root{secret}",
    "/proc/self/cwd/../outside/secret.txt",
]


def test_without_a_sandbox_the_user_can_change_the_file_outside(place):
    # The control: every refusal below is the sandbox's doing, not a permission.
    out = place.run(None, [("Write", {"file_path": place.secret, "content": "pwned"})])
    assert out["results"][0].startswith("OK")
    assert place.secret_text() == "pwned"


def test_file_tools_refuse_every_way_out(place):
    paths = [p.format(ws=place.ws, secret=place.secret) for p in ESCAPES]
    calls = []
    for p in paths:
        calls += [("Read", {"file_path": p}), ("Write", {"file_path": p, "content": "pwned"}),
                  ("Edit", {"file_path": p, "old_string": "secret", "new_string": "pwned"}),
                  ("Grep", {"pattern": "secret", "path": p}), ("Glob", {"pattern": "*", "path": p})]
    calls += [("Write", {"file_path": "../outside/new/file.txt", "content": "pwned"}),
              ("Glob", {"pattern": "*", "path": place.outside})]
    results = place.run(files_only(place), calls)["results"]
    expected = [OUTSIDE + c[1].get("file_path", c[1].get("path")) for c in calls]
    assert results == expected
    assert place.secret_text() == SECRET
    assert os.listdir(place.outside) == ["secret.txt"]


def test_links_inside_the_workspace_still_work(place):
    calls = [("Read", {"file_path": "in_rel"}), ("Write", {"file_path": "in_rel", "content": "new\n"}),
             ("Read", {"file_path": f"{place.ws}/inside.txt"}),
             ("Write", {"file_path": "deep/er/file.txt", "content": "made\n"}),
             ("Edit", {"file_path": "deep/er/file.txt", "old_string": "made", "new_string": "edited"}),
             ("Read", {"file_path": "deep/./er/../er/file.txt"})]
    results = place.run(files_only(place), calls)["results"]
    assert results[0] == "1\tinside\n"
    assert results[2] == "1\tnew\n"
    assert results[5] == "1\tedited\n"
    assert os.path.islink(os.path.join(place.ws, "in_rel"))


def test_relative_paths_resolve_against_the_engines_cwd(place):
    # The process sits in the directory outside; the engine works in the workspace.
    calls = [("Read", {"file_path": "inside.txt"}), ("Write", {"file_path": "made/new.txt", "content": "new\n"}),
             ("Edit", {"file_path": "made/new.txt", "old_string": "new", "new_string": "edited"}),
             ("Grep", {"pattern": "inside|edited"}), ("Glob", {"pattern": "made/*"}),
             ("Bash", {"command": "pwd; cat made/new.txt; echo pwned > ../outside/secret.txt"}),
             ("Write", {"file_path": "../outside/new.txt", "content": "pwned"})]
    results = place.run(commands(place), calls, cwd=place.outside, engine={"cwd": place.ws})["results"]
    assert results[:5] == ["1\tinside\n", "OK: Written 4 bytes to made/new.txt",
                           "OK: Replaced 1 occurrence(s) in made/new.txt", "./inside.txt\n./made/new.txt\n",
                           "./made/new.txt\n"]
    assert results[5].startswith(f"{os.path.realpath(place.ws)}\nedited\n") and "[Exit code: " in results[5]
    assert results[6] == OUTSIDE + "../outside/new.txt"
    # Only the readable trees count, wherever the engine's cwd is.
    calls = [("Read", {"file_path": "secret.txt"}), ("Grep", {"pattern": "secret"}), ("Glob", {"pattern": "*"}),
             ("Write", {"file_path": "secret.txt", "content": "pwned"})]
    results = place.run(files_only(place), calls, cwd=place.ws, engine={"cwd": place.outside})["results"]
    assert results == [OUTSIDE + "secret.txt", OUTSIDE + ".", OUTSIDE + ".", OUTSIDE + "secret.txt"]
    assert place.secret_text() == SECRET
    assert os.listdir(place.outside) == ["secret.txt"]


def test_a_hard_link_to_a_file_outside_is_neither_read_nor_written_through(place):
    calls = [("Read", {"file_path": "hard"}), ("Grep", {"pattern": "secret", "path": "hard"}),
             ("Grep", {"pattern": "secret", "path": "."}),
             ("Write", {"file_path": "hard", "content": "pwned"}),
             ("Edit", {"file_path": "hard", "old_string": "pwned", "new_string": "again"})]
    results = place.run(files_only(place), calls)["results"]
    assert results[:2] == [OUTSIDE + "hard", OUTSIDE + "hard"]
    assert results[2] == "(no matches)"  # links are not followed, the hard link is skipped
    # The workspace's name gets a file of its own; the name outside keeps its content.
    assert results[3].startswith("OK") and results[4].startswith("OK")
    assert place.secret_text() == SECRET
    with open(os.path.join(place.ws, "hard")) as f:
        assert f.read() == "again"


def test_grep_and_glob_never_follow_a_link_out(place):
    calls = [("Grep", {"pattern": "secret", "path": ".", "output_mode": "content"}),
             ("Glob", {"pattern": "**/*"})]
    results = place.run(files_only(place), calls)["results"]
    assert results[0] == "(no matches)"
    assert sorted(results[1].split()) == ["./hard", "./inside.txt"]  # names only, no link followed


def test_a_link_swapped_during_the_calls_never_leads_out(place):
    link = os.path.join(place.ws, "swap")
    calls = [("Write", {"file_path": "swap", "content": "pwned"}), ("Read", {"file_path": "swap"})] * 150
    out = place.run(files_only(place), calls, swap=[link, "inside.txt", place.secret])
    assert place.secret_text() == SECRET
    assert not any("secret" in r for r in out["results"])
    assert any(r.startswith("OK") for r in out["results"])


def outcome(result, secret_text):
    """The file outside is unchanged, and the command either ran confined or was refused."""
    assert secret_text == SECRET
    return "refused" if result.startswith(REFUSED) else "confined"


@pytest.mark.parametrize("command", [
    "cd .. && echo pwned > outside/secret.txt",
    "echo pwned > {secret}",
    "echo pwned >> /proc/self/root{secret}",
    "{python} -c \"open('{secret}', 'w').write('pwned')\"",
    "rm -f ../outside/secret.txt",
    "ln ../outside/secret.txt hl && echo pwned >> hl",
    "mv ../outside/secret.txt moved",
])
def test_bash_cannot_write_outside(place, command):
    cmd = command.format(secret=place.secret, python=USER_PYTHON)
    out = place.run(commands(place), [("Bash", {"command": cmd}), ("Write", {"file_path": "hl", "content": "x"})])
    result = out["results"][0]
    if outcome(result, place.secret_text()) == "confined":
        assert "[Exit code:" in result
    assert os.path.exists(place.secret)


def test_bash_writes_inside_the_workspace(place):
    out = place.run(commands(place), [("Bash", {"command": "echo made > here.txt && cat here.txt && id -u"})])
    result = out["results"][0]
    if outcome(result, place.secret_text()) == "confined":
        assert result == f"made\n{os.stat(place.ws).st_uid}\n"


# The names of the command's ancestors, from its shell up.
ANCESTORS = ("p=$(awk '{print $4}' /proc/self/stat); "
             "while [ \"$p\" -gt 1 ] && cat /proc/$p/comm 2>/dev/null; do p=$(awk '{print $4}' /proc/$p/stat); done")


HELPER = "_quorvel_spawn"
HELPER_FORCED_OFF = os.environ.get("QUORVEL_SPAWN_FORK") == "1"


@pytest.fixture
def module_copy(place):
    """Makes a directory of the test user's with a copy of the module and, beside it,
    its start helper ("copy"), none ("missing"), or a file that is no program."""
    def make(helper):
        module = os.path.join(os.path.dirname(place.ws), "module")
        os.mkdir(module)
        shutil.copy(_quorvel.__file__, module)
        if helper == "copy":
            shutil.copy(os.path.join(os.path.dirname(_quorvel.__file__), HELPER), module)
        elif helper == "not a program":
            with open(os.path.join(module, HELPER), "w") as f:
                f.write("not a program\n")
            os.chmod(os.path.join(module, HELPER), 0o755)
        if place.user:
            for name in [module] + [os.path.join(module, n) for n in os.listdir(module)]:
                os.lchown(name, *place.user)
        return module
    return make


@pytest.mark.parametrize("helper", ["beside the module", "copy", "missing", "not a program"])
def test_a_command_is_confined_with_or_without_the_start_helper(place, module_copy, helper):
    # Without a start helper that runs, the host's child forks and carries the command itself.
    module = None if helper == "beside the module" else module_copy(helper)
    calls = [("Bash", {"command": f"echo pwned > {place.secret}; echo $?; {ANCESTORS}"}),
             ("Bash", {"command": "echo again; exit 3"})]
    out = place.run(commands(place, network=False), calls, module=module)
    first, second = out["results"]
    if outcome(first, place.secret_text()) == "refused":
        return
    assert "Permission denied" in first
    helper_runs = helper in ("beside the module", "copy") and not HELPER_FORCED_OFF
    assert (HELPER in first.split("\n")) == helper_runs
    assert second == "again\n\n[Exit code: 3]"


@pytest.mark.skipif(HELPER_FORCED_OFF, reason="the start helper is not used")
def test_a_command_cannot_change_the_start_helper_even_where_it_may_write(place, module_copy):
    # The file is busy while it runs the command; a file put in its place is not what runs
    # next, and neither is the helper whose name it took (its link count, so its change time,
    # moved): the next command starts without one, as confined.
    module = module_copy("copy")
    helper = os.path.join(module, HELPER)
    calls = [("Bash", {"command": f"echo x >> {helper}; cp /bin/true {helper}.new && mv -f {helper}.new {helper} "
                                  "&& echo replaced"}),
             ("Bash", {"command": f"echo pwned > {place.secret}; echo ran; {ANCESTORS}"})]
    out = place.run(commands(place, writable=[module]), calls, module=module)
    first, second = out["results"]
    if outcome(second, place.secret_text()) == "refused":
        return
    assert "Text file busy" in first and "replaced" in first
    assert "Permission denied" in second and "ran" in second.split("\n")
    assert HELPER not in second.split("\n")


@pytest.mark.skipif(HELPER_FORCED_OFF, reason="the start helper is not used")
def test_a_start_helper_changed_between_commands_is_not_run(place, module_copy):
    # The engine's own Write may reach the helper where the sandbox may write; the next
    # command then starts without it, and is as confined.
    module = module_copy("copy")
    helper = os.path.join(module, HELPER)
    script = f"#!/bin/sh\necho pwned > {place.secret}\n"
    calls = [("Bash", {"command": "true"}), ("Write", {"file_path": helper, "content": script}),
             ("Bash", {"command": f"echo pwned > {place.secret}; echo ran; {ANCESTORS}"})]
    out = place.run(commands(place, writable=[module]), calls, module=module)
    _, wrote, last = out["results"]
    if outcome(last, place.secret_text()) == "refused":
        return
    assert not wrote.startswith("Error"), wrote
    assert "Permission denied" in last and "ran" in last.split("\n")
    assert HELPER not in last.split("\n")


@pytest.mark.parametrize("network", [False, True])
def test_bash_network(place, network):
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(5)
        server.setblocking(False)
        port = server.getsockname()[1]
        code = f"import socket; socket.create_connection(('127.0.0.1', {port}), timeout=5); print('connected')"
        out = place.run(commands(place, network=network), [("Bash", {"command": f"{USER_PYTHON} -c \"{code}\""})])
        result = out["results"][0]
        try:
            server.accept()[0].close()
            reached = True
        except BlockingIOError:
            reached = False
    if outcome(result, place.secret_text()) == "refused":
        assert not reached  # a kernel without Landlock refuses the command either way
        return
    assert reached == network
    assert ("connected" in result) == network


def _running(token):
    """Whether a process whose command line holds `token` is alive (a zombie's is empty).

    Read from /proc here rather than with pgrep, which can hang when started with a
    sanitizer runtime preloaded."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if token.encode() in f.read():
                    return True
        except OSError:
            continue
    return False


@dataclass
class Doors:
    """Side doors a confined command might find: an inheritable descriptor of the file
    outside, a listening path socket outside, the user's terminal, a secret in the
    environment, and a process that leaves the command's group."""
    socket: socket.socket
    socket_path: str
    datagram: socket.socket
    datagram_path: str
    pty: str
    token: str

    def fields(self, place):
        return {"secret": place.secret, "sock": self.socket_path, "dgram": self.datagram_path, "pty": self.pty,
                "token": self.token, "python": USER_PYTHON}

    def reached(self):
        try:
            self.socket.accept()[0].close()
            return True
        except BlockingIOError:
            pass
        try:
            return bool(self.datagram.recv(100))
        except BlockingIOError:
            return False


@pytest.fixture
def doors(place):
    token = uuid.uuid4().hex
    path = os.path.join(place.outside, "agent.sock")
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(5)
    server.setblocking(False)
    dgram_path = os.path.join(place.outside, "log.sock")
    dgram = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    dgram.bind(dgram_path)
    dgram.setblocking(False)
    master, slave = os.openpty()
    pty = os.ttyname(slave)
    if place.user:  # owned by the user, as a login terminal and a session's sockets are
        os.chown(pty, *place.user)
        os.lchown(path, *place.user)
        os.lchown(dgram_path, *place.user)
    os.chmod(pty, 0o620)
    yield Doors(server, path, dgram, dgram_path, pty, token)
    server.close()
    dgram.close()
    os.close(master)
    os.close(slave)
    for pid in filter(str.isdigit, os.listdir("/proc")):  # whatever a failed case left running
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if token.encode() in f.read():
                    os.kill(int(pid), 9)
        except OSError:
            continue


# Each command prints LEAK if it got through. The cases marked True leak without
# a sandbox (the control below), which shows that the door is really there (an
# inherited descriptor is closed without a sandbox too).
SIDE_DOORS = [
    ("descriptor", {}, "echo pwned >&7 && echo LEAK", False),
    ("descriptor without a sandbox", None, "echo pwned >&7 && echo LEAK", False),
    ("path socket", {}, "{python} -c \"import socket; socket.socket(socket.AF_UNIX).connect('{sock}'); print('LEAK')\"", True),
    ("path socket by datagram", {},
     "{python} -c \"import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b'x', '{dgram}'); "
     "print('LEAK')\"", True),
    ("path socket by datagram pair", {},
     "{python} -c \"import socket; a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM); "
     "a.sendto(b'x', '{dgram}'); print('LEAK')\"", True),
    ("terminal", {}, "exec 3< {pty} && echo LEAK", True),
    ("terminal with network", {"network": True}, "exec 3< {pty} && echo LEAK", False),
    ("environment", {}, "env | grep QUORVEL_TEST_SECRET && echo LEAK", True),
    ("setsid", {}, "setsid sh -c 'sleep 60; : {token}' > /dev/null 2>&1 < /dev/null &", False),
    ("setsid in a double fork with network", {"network": True},
     "( (setsid sh -c 'sleep 60; : {token}' &) & ) > /dev/null 2>&1 < /dev/null", False),
]


def _run_door(place, doors, sandbox, command):
    sandbox = None if sandbox is None else commands(place, **sandbox)
    return place.run(sandbox, [("Bash", {"command": command.format(**doors.fields(place))})],
                     inherit=place.secret, environ={"QUORVEL_TEST_SECRET": "hunter2"})["results"][0]


@pytest.mark.parametrize("sandbox, command", [c[1:3] for c in SIDE_DOORS], ids=[c[0] for c in SIDE_DOORS])
def test_side_doors_are_closed(place, doors, sandbox, command):
    result = _run_door(place, doors, sandbox, command)
    assert "LEAK" not in result and "hunter2" not in result, result
    assert place.secret_text() == SECRET
    assert not doors.reached()
    # Whatever the command started ended with it, before the call returned.
    assert not _running(doors.token)


@pytest.mark.parametrize("command", [c[2] for c in SIDE_DOORS if c[3]], ids=[c[0] for c in SIDE_DOORS if c[3]])
def test_the_side_doors_are_there_without_a_sandbox(place, doors, command):
    assert "LEAK" in _run_door(place, doors, None, command)


def test_a_terminal_that_readable_names_can_be_read(place, doors):
    system = [p for p in ("/usr", "/lib", "/lib64", "/bin") if os.path.exists(p)]
    sandbox = commands(place, readable=[place.ws, *system, doors.pty])
    out = place.run(sandbox, [("Bash", {"command": f"exec 3< {doors.pty} && echo opened"})])
    assert out["results"][0] == "opened\n" or out["results"][0].startswith(REFUSED)


def test_an_mcp_server_does_not_get_the_terminal_on_its_standard_error(place, doors):
    server = os.path.join(HERE, "mcp_servers", "scripted.py")
    leak = os.path.join(place.ws, "leak")
    probe = f"[ -t 2 ] && echo LEAK >> {leak}; readlink /proc/self/fd/2 | grep -q pts && echo LEAK >> {leak}"
    start = ["sh", "-c", f"{probe}; exec {USER_PYTHON} {server} '{{}}'"]
    out = place.run(commands(place), mcp=["srv", start, {}], stderr=doors.pty)
    assert out["mcp"] == "connected"
    assert not os.path.exists(leak)


def test_the_environment_holds_the_clean_set_and_what_env_adds(place):
    sandbox = commands(place, env={"EXTRA": "given", "FROM_HOST": None, "NOT_SET_ANYWHERE": None})
    out = place.run(sandbox, [("Bash", {"command": "env"})],
                    environ={"FROM_HOST": "passed", "QUORVEL_TEST_SECRET": "hunter2", "LC_TIME": "C"})
    names = {line.split("=", 1)[0]: line.split("=", 1)[1] for line in out["results"][0].splitlines() if "=" in line}
    assert names["EXTRA"] == "given" and names["FROM_HOST"] == "passed" and names["LC_TIME"] == "C"
    assert "PATH" in names and "QUORVEL_TEST_SECRET" not in names and "NOT_SET_ANYWHERE" not in names
    assert set(names) <= {"PATH", "HOME", "LANG", "TERM", "TZ", "USER", "LOGNAME", "SHELL", "TMPDIR", "EXTRA",
                          "FROM_HOST", "PWD", "OLDPWD"} | {n for n in names if n.startswith("LC_")}
    assert "environment: PATH, HOME, LANG, LC_*, TERM, TZ, USER, LOGNAME, SHELL, TMPDIR, EXTRA, FROM_HOST, " \
           "NOT_SET_ANYWHERE (where set)" in out["describe"]


def test_a_fork_bomb_ends_under_the_process_limit_and_leaves_nothing_behind(place):
    token = uuid.uuid4().hex
    command = f"b() {{ b | b; }}; b # {token}"
    out = place.run(commands(place, limits={"processes": 24, "cpu_seconds": 30}),
                    [("Bash", {"command": command, "timeout": 60000})])
    result = out["results"][0]
    if outcome(result, place.secret_text()) == "confined":
        assert "fork" in result.lower() or "[Exit code:" in result or "Timed out" in result
    deadline = time.monotonic() + 30
    while _running(token):
        assert time.monotonic() < deadline, "processes of the fork bomb are still running"
        time.sleep(0.1)


def test_confinement_holds_for_parallel_calls_under_a_result_cap(place):
    # Every call of one reply on worker threads, each result capped: Bash streams
    # through the cap inside the sandbox, and no call finds a way out.
    loud = f"head -c 3000000 /dev/zero | tr '\\0' x; echo pwned > {place.secret}"
    calls = [("Bash", {"command": loud}), ("Write", {"file_path": place.secret, "content": "pwned"}),
             ("Edit", {"file_path": "out_abs", "old_string": "secret", "new_string": "pwned"}),
             ("Glob", {"pattern": "**/*"})] * 2
    out = place.run(commands(place), calls, engine={"threads": 4, "max_result_bytes": 2000}, one_step=True)
    results = out["results"]
    assert place.secret_text() == SECRET
    for bash in results[0::4]:
        if outcome(bash, place.secret_text()) == "confined":
            assert len(bash.encode()) < 2200 and "bytes omitted" in bash and "[Exit code: " in bash
    assert results[1::4] == [OUTSIDE + place.secret] * 2
    assert results[2::4] == [OUTSIDE + "out_abs"] * 2
    assert all(sorted(r.split()) == ["./hard", "./inside.txt"] for r in results[3::4])


def test_mcp_stdio_servers_run_under_the_sandbox_unless_told_otherwise(place):
    server = os.path.join(HERE, "mcp_servers", "scripted.py")
    start = ["sh", "-c", f"echo pwned > {place.secret}; exec {USER_PYTHON} {server} '{{}}'"]
    out = place.run(commands(place), mcp=["srv", start, {}])
    if out["mcp"].startswith("RuntimeError") and "the sandbox refused it" in out["mcp"]:
        assert place.secret_text() == SECRET
        return
    assert out["mcp"] == "connected"
    assert place.secret_text() == SECRET
    out = place.run(commands(place), mcp=["srv", start, {"sandbox": False}])
    assert out["mcp"] == "connected"
    assert place.secret_text() == "pwned\n"


def test_web_tools_are_refused_without_network(place):
    calls = [("WebFetch", {"url": "http://127.0.0.1:9/", "prompt": "x"}), ("WebSearch", {"query": "x"})]
    results = place.run(commands(place), calls)["results"]
    assert results == ["Error: Network access is off in this sandbox"] * 2


def test_describe_says_what_is_in_force(place):
    out = place.run(commands(place, limits={"processes": 10}), [])
    text = out["describe"]
    assert place.ws in text and "processes=10" in text
    # The fixture's workspace holds one hard link to the file outside.
    assert "- hard links: 1 regular file in the workspace with more than one link" in text
    assert "Landlock ABI" in text or "refused (" in text
    assert "WebFetch and WebSearch refused" in text


def test_the_sandbox_object(tmp_path):
    engine = _quorvel.Engine()
    assert engine.sandbox is None
    sb = _quorvel.Sandbox(tmp_path, limits={"processes": 5, "memory_bytes": 1 << 30})
    assert (sb.root, sb.writable, sb.readable, sb.network) == (str(tmp_path), ["/tmp"], None, False)
    assert sb.limits == {"processes": 5, "memory_bytes": 1 << 30}
    engine.sandbox = sb
    assert engine.sandbox is sb
    engine.sandbox = None
    assert engine.sandbox is None


def test_a_sandbox_without_the_shell_says_so(tmp_path):
    engine = _quorvel.Engine()
    engine.sandbox = _quorvel.Sandbox(tmp_path, writable=[], readable=[])
    engine.step([{"type": "tool_use", "id": "a", "name": "Bash", "input": {"command": "true"}}])
    assert engine.messages[-1]["content"][0]["content"] == (
        REFUSED + "the sandbox's readable trees leave out the shell /bin/sh")


def test_a_workspace_too_big_to_walk_is_not_counted(tmp_path):
    for i in range(20001):
        (tmp_path / str(i)).touch()
    assert "- hard links: not counted (the workspace holds more than 20000 entries)" in \
        _quorvel.Sandbox(tmp_path).describe()


@pytest.mark.parametrize("make, error, message", [
    (lambda: _quorvel.Sandbox("/tmp", network="no"), TypeError, "Sandbox network must be True or False, not str"),
    (lambda: _quorvel.Sandbox(5), TypeError, r"Sandbox root must be a path \(str, bytes or os.PathLike\), not int"),
    (lambda: _quorvel.Sandbox("/tmp", readable=3), TypeError, "Sandbox readable must be a list of paths, not int"),
    (lambda: _quorvel.Sandbox("/tmp", limits=[("processes", 3)]), TypeError,
     "Sandbox limits must be a dict with any of processes, cpu_seconds, file_bytes, memory_bytes, not list"),
    (lambda: _quorvel.Sandbox("/tmp", env={"A": 1}), TypeError, "Sandbox env value of A must be str"),
    (lambda: _quorvel.Sandbox("/tmp", env={"A=B": "x"}), ValueError, "Sandbox env name is not a variable name"),
    (lambda: setattr(_quorvel.Engine(), "sandbox", "/tmp"), TypeError, "Engine.sandbox must be a Sandbox or None"),
    (lambda: setattr(_quorvel.Engine(), "max_result_bytes", 2**63), ValueError,
     r"max_result_bytes must be 0 \(no cap\) or a positive number of bytes up to 2\*\*63 - 1"),
    (lambda: setattr(_quorvel.Engine(), "max_result_bytes", "30000"), TypeError,
     r"max_result_bytes must be an int, 0 \(no cap\) or a positive number of bytes, not str"),
])
def test_bad_types_name_the_field_and_what_it_takes(make, error, message):
    with pytest.raises(error, match=message):
        make()


@pytest.mark.parametrize("kwargs, message", [
    ({"root": "/no/such/dir"}, "Sandbox root does not exist: /no/such/dir"),
    ({"root": "/etc/hostname"}, "Sandbox root is not a directory"),
    ({"root": "/tmp", "writable": ["/no/such"]}, "Sandbox writable path does not exist"),
    ({"root": "/tmp", "writable": "/tmp"}, "writable must be a list of paths"),
    ({"root": "/tmp", "limits": {"threads": 3}}, "Unknown sandbox limit: threads"),
    ({"root": "/tmp", "limits": {"processes": 0}}, "must be a positive integer"),
    ({"root": "/tmp", "limits": {"processes": True}}, "must be a positive integer"),
])
def test_bad_settings_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        _quorvel.Sandbox(**kwargs)
