"""Engine(cwd=...): the built-in tools work in a directory of the engine's own.

The check for every tool: a call with relative paths on an engine whose cwd is the
workspace gives the result and the changes that the same call gives today with the
process inside the workspace, while the process sits in a decoy directory that holds
the same names and must stay untouched.
"""

import os
import threading

import pytest

import _quorvel
from conftest import run_tool, tool_use

FILES = {"a.txt": "alpha\nbeta\n", "src/b.py": "print('alpha')\n", "src/deep/c.py": "# alpha\n"}


def make_tree(root, marker=""):
    for name, text in FILES.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(marker + text)
    for age, name in enumerate(sorted(FILES)):  # a fixed order for Glob's newest-first
        t = (1_700_000_000 - age) * 10**9
        os.utime(root / name, ns=(t, t))


def snapshot(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.fixture
def dirs(tmp_path, monkeypatch):
    ws, decoy = tmp_path / "ws", tmp_path / "decoy"
    make_tree(decoy, marker="decoy ")
    monkeypatch.chdir(decoy)
    return ws, decoy


CALLS = [
    ("Read", {"file_path": "a.txt"}),
    ("Read", {"file_path": "src/deep/../b.py", "offset": 0, "limit": 1}),
    ("Read", {"file_path": "missing.txt"}),
    ("Write", {"file_path": "out/new.txt", "content": "new\n"}),
    ("Write", {"file_path": "a.txt", "content": "over\n"}),
    ("Edit", {"file_path": "src/b.py", "old_string": "alpha", "new_string": "gamma"}),
    ("Edit", {"file_path": "a.txt", "old_string": "nowhere", "new_string": "x"}),
    ("Bash", {"command": "cat a.txt; ls src; echo made > made.txt"}),
    ("Grep", {"pattern": "alpha"}),
    ("Grep", {"pattern": "alpha", "path": "src", "output_mode": "content"}),
    ("Grep", {"pattern": "beta", "path": "a.txt", "output_mode": "count"}),
    ("Grep", {"pattern": "x", "path": "nowhere"}),
    ("Glob", {"pattern": "**/*.py"}),
    ("Glob", {"pattern": "*", "path": "src"}),
    ("Glob", {"pattern": "*", "path": "nowhere"}),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name, args", CALLS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(CALLS)])
def test_each_tool_works_in_the_engines_cwd(dirs, monkeypatch, name, args, threads):
    ws, decoy = dirs
    decoy_before = snapshot(decoy)
    make_tree(ws)
    engine = _quorvel.Engine(cwd=ws)
    engine.threads = threads
    got = run_tool(engine, name, args)
    got_files = snapshot(ws)
    assert snapshot(decoy) == decoy_before

    # The same call as it runs today, with the process in a fresh copy of the workspace.
    for p in sorted(ws.rglob("*"), reverse=True):
        p.unlink() if p.is_file() else p.rmdir()
    make_tree(ws)
    monkeypatch.chdir(ws)
    engine = _quorvel.Engine()
    engine.threads = threads
    assert run_tool(engine, name, args) == got
    assert snapshot(ws) == got_files


def test_bash_starts_in_the_cwd_and_absolute_paths_ignore_it(dirs):
    ws, decoy = dirs
    make_tree(ws)
    engine = _quorvel.Engine(cwd=ws)
    assert run_tool(engine, "Bash", {"command": "pwd"})["content"] == f"{ws}\n"
    assert run_tool(engine, "Read", {"file_path": str(decoy / "a.txt")})["content"] == "1\tdecoy alpha\n2\tbeta\n"


def test_cwd_property_and_its_errors(tmp_path):
    (tmp_path / "file").write_text("")
    (tmp_path / "link").symlink_to(tmp_path)
    engine = _quorvel.Engine()
    assert engine.cwd is None
    engine.cwd = tmp_path / "link"  # os.PathLike; read back resolved
    assert engine.cwd == os.path.realpath(tmp_path)
    engine.cwd = os.fsencode(tmp_path)
    assert engine.cwd == str(tmp_path)
    for bad, message in [(tmp_path / "missing", "cwd does not exist: "), (tmp_path / "file", "cwd is not a directory: ")]:
        with pytest.raises(ValueError, match=f"^{message}{bad}$"):
            _quorvel.Engine(cwd=bad)
        with pytest.raises(ValueError, match=f"^{message}{bad}$"):
            engine.cwd = bad
        with pytest.raises(ValueError, match=f"^{message}{bad}$"):
            _quorvel.SubAgent("sub", None, cwd=bad)
    assert engine.cwd == str(tmp_path)  # a refused value changes nothing
    for bad in ["", "a\0b"]:
        with pytest.raises(ValueError, match="^cwd must be a path$"):
            engine.cwd = bad
    with pytest.raises(TypeError):
        engine.cwd = 3
    engine.cwd = None
    assert engine.cwd is None


def test_the_directory_is_held_not_its_name(tmp_path):
    # Like a process's working directory: a rename does not take the engine elsewhere.
    (tmp_path / "ws").mkdir()
    (tmp_path / "ws" / "f.txt").write_text("kept\n")
    engine = _quorvel.Engine(cwd=tmp_path / "ws")
    (tmp_path / "ws").rename(tmp_path / "moved")
    (tmp_path / "ws").mkdir()
    assert run_tool(engine, "Read", {"file_path": "f.txt"})["content"] == "1\tkept\n"


def test_a_subagent_has_its_own_cwd_or_its_parents(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    sub = _quorvel.SubAgent("helper", None)
    assert sub.cwd is None
    engine = _quorvel.Engine(cwd=tmp_path / "a")
    engine.add_subagent("helper", sub)
    assert sub.cwd == str(tmp_path / "a")
    engine.cwd = tmp_path / "b"  # followed while the sub-agent has none of its own
    assert sub.cwd == str(tmp_path / "b")
    sub.cwd = tmp_path / "a"
    assert sub.cwd == str(tmp_path / "a")
    sub.cwd = None
    assert sub.cwd == str(tmp_path / "b")
    del engine
    assert sub.cwd is None
    assert _quorvel.SubAgent("own", None, cwd=tmp_path).cwd == str(tmp_path)


def test_a_tool_that_changes_the_cwd_affects_the_calls_after_it(tmp_path):
    for name in "ab":
        (tmp_path / name).mkdir()
        (tmp_path / name / "f.txt").write_text(f"in {name}\n")
    engine = _quorvel.Engine(cwd=tmp_path / "a")

    @engine.tool("move", "Move the engine.")
    def move():
        engine.cwd = tmp_path / "b"
        return "moved"

    engine.step([tool_use("Read", {"file_path": "f.txt"}, id="1"), tool_use("move", {}, id="2"),
                 tool_use("Read", {"file_path": "f.txt"}, id="3")])
    assert [b["content"] for b in engine.messages[-1]["content"]] == ["1\tin a\n", "moved", "1\tin b\n"]


def test_three_engines_on_three_threads_each_change_only_their_own(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    repos = [tmp_path / f"repo{i}" for i in range(3)]
    for i, repo in enumerate(repos):
        make_tree(repo, marker=f"repo{i} ")
    results = {}
    start = threading.Barrier(3)

    def work(i):
        engine = _quorvel.Engine(cwd=repos[i])
        engine.release_gil = True
        start.wait()
        for turn in range(20):
            engine.step([tool_use("Edit", {"file_path": "a.txt", "old_string": "beta", "new_string": f"beta{i}",
                                           "replace_all": True}, id="e"),
                         tool_use("Bash", {"command": f"echo {i}:{turn} >> log.txt"}, id="b"),
                         tool_use("Write", {"file_path": f"out/{turn}.txt", "content": f"{i}"}, id="w")])
        results[i] = run_tool(engine, "Grep", {"pattern": "beta", "output_mode": "content"})["content"]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, repo in enumerate(repos):
        assert (repo / "a.txt").read_text() == f"repo{i} alpha\nbeta{str(i) * 20}\n"
        assert (repo / "log.txt").read_text() == "".join(f"{i}:{turn}\n" for turn in range(20))
        assert {p.read_text() for p in (repo / "out").iterdir()} == {str(i)}
        assert results[i] == f"./a.txt:2:beta{str(i) * 20}\n"
    assert sorted(os.listdir(tmp_path)) == ["repo0", "repo1", "repo2"]
