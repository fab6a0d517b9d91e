"""The built wheel on its own: `make check-wheel` runs this after `make wheel`.

- `auditwheel show` finds it manylinux, needing no library beyond what that allows (PCRE2
  is inside the module, libcurl and what it needs are bundled beside it);
- it installs with `pip install --no-index` into a clean venv (timed);
- there the README's quick start runs against the fake model API, in a mount namespace where
  the compiler, the C/C++ and Python headers and the system's PCRE2 and libcurl are all hidden.

Usage: python tests/wheel_check.py dist/quorvel-*.whl (from the project's venv).
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from fake_api import FakeAPI, Turn  # noqa: E402
from test_readme import readme_blocks  # noqa: E402

HIDDEN_DIRS = ["/usr/include", "/usr/local/include", "/usr/lib/gcc", "/usr/libexec/gcc",
               sysconfig.get_paths()["include"]]


def run(*argv: str, **kwargs: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(argv, check=True, text=True, **kwargs)  # type: ignore[call-overload, no-any-return]


def check_auditwheel(wheel: pathlib.Path) -> None:
    out = run(sys.executable, "-m", "auditwheel", "show", str(wheel), capture_output=True).stdout
    print(out.strip())
    words = " ".join(out.split())  # auditwheel wraps its lines
    assert "is consistent with the following platform tag" in words and "manylinux" in words, out
    assert "pcre2" not in words.lower(), "PCRE2 is not linked into the module"


# A sandboxed command that names its ancestors: the start helper beside the module
# carries it (a forked copy of the interpreter would, were the helper not found).
SANDBOXED_ANCESTORS = """
import tempfile, _quorvel
engine = _quorvel.Engine()
engine.sandbox = _quorvel.Sandbox(tempfile.mkdtemp(), network=False)
command = ("p=$(awk '{print $4}' /proc/self/stat); "
           "while [ \\"$p\\" -gt 1 ] && cat /proc/$p/comm 2>/dev/null; do p=$(awk '{print $4}' /proc/$p/stat); done")
engine.step([{"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": command}}])
print(engine.messages[-1]["content"][0]["content"])
"""


def check_start_helper(py: str, site: pathlib.Path) -> None:
    helper = site / "_quorvel_spawn"
    assert helper.is_file() and os.access(helper, os.X_OK), "the start helper is not in the wheel"
    out = run(py, "-I", "-c", SANDBOXED_ANCESTORS, capture_output=True).stdout
    if "Sandbox refused the command" not in out:
        assert "_quorvel_spawn" in out.split("\n"), f"the installed module did not run its start helper: {out}"
    print(f"start helper: {helper.stat().st_size / 1e3:.0f} kB, runs sandboxed commands from the installed wheel")


def hide_build_tools(system_libs: list[str]) -> str:
    """A shell prologue, run as root of a new mount namespace, that hides what a build needs."""
    lines = ["set -e"]
    for d in HIDDEN_DIRS:
        if os.path.isdir(d):
            lines.append(f"mount -t tmpfs none '{d}'")
    for lib in system_libs:
        lines.append(f"mount --bind /dev/null '{lib}'")
    # Proof that nothing could be compiled or found here.
    lines += [
        "for cc in c++ g++ cc gcc; do if echo 'int main(){}' | $cc -x c -o /dev/null - 2>/dev/null; then"
        " echo \"$cc still compiles\" >&2; exit 1; fi; done",
        "test ! -e /usr/include/pcre2.h",
        f"test ! -e '{sysconfig.get_paths()['include']}/Python.h'",
    ]
    return "\n".join(lines)


def main() -> int:
    wheels = [pathlib.Path(a) for a in sys.argv[1:]]
    assert len(wheels) == 1 and wheels[0].is_file(), f"one wheel expected, got {sys.argv[1:]}"
    wheel = wheels[0].resolve()
    print(f"wheel: {wheel.name}, {wheel.stat().st_size / 1e6:.1f} MB")
    check_auditwheel(wheel)

    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-wheel-"))
    try:
        venv = work / "venv"
        run(sys.executable, "-m", "venv", "--without-pip", str(venv))
        py = str(venv / "bin" / "python")
        started = time.monotonic()
        # pip from this venv installs into the clean one: the wheel alone, from no index.
        run(sys.executable, "-m", "pip", "--python", py, "install", "-q", "--no-index", str(wheel))
        print(f"pip install --no-index of the wheel into a clean venv: {time.monotonic() - started:.1f} s")
        site = pathlib.Path(run(py, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])",
                                capture_output=True).stdout.strip())
        for typed in ("_quorvel-stubs/__init__.pyi", "_quorvel-stubs/py.typed", "quorvel/py.typed", "_quorvel.pyi"):
            assert (site / typed).is_file(), f"{typed} is not in the wheel"
        run(str(venv / "bin" / "quorvel"), "--help", capture_output=True)
        check_start_helper(py, site)
        # The quick start's client library, as its user would install it.
        run(sys.executable, "-m", "pip", "--python", py, "install", "-q", "openai>=1.40")

        line, code, _ = readme_blocks((ROOT / "README.md").read_text())[0]
        scratch = work / "project"
        scratch.mkdir()
        (scratch / "quick_start.py").write_text(code)
        (scratch / "notes.py").write_text("x = 1  # TODO: name it\n")

        assert list(site.glob("quorvel.libs/libcurl*")), "libcurl is not bundled in the wheel"
        system_libs = sorted({os.path.realpath(p) for p in
                              subprocess.run(["sh", "-c", "ls /usr/lib/*/libpcre2-8.so* /usr/lib*/libpcre2-8.so* "
                                              "/usr/lib/*/libcurl.so* /usr/lib*/libcurl.so* 2>/dev/null || true"],
                                             capture_output=True, text=True).stdout.split()})
        prologue = hide_build_tools(system_libs)
        namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]

        api = FakeAPI()
        try:
            api.script(Turn(None, [("c1", "Grep", {"pattern": "TODO"})]), Turn("notes.py mentions TODO."))
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("OPENAI_", "ANTHROPIC_", "QUORVEL_", "PYTHON")) and not k.lower().endswith("_proxy")}
            env["OPENAI_BASE_URL"] = api.base_url
            env["PATH"] = f"{venv / 'bin'}:/usr/bin:/bin"
            out = run(*namespace, "sh", "-c", f'{prologue}\nexec "{py}" -I quick_start.py',
                      cwd=scratch, env=env, capture_output=True).stdout
        finally:
            api.close()
        print(f"quick start (README.md:{line}) in the clean venv, no compiler or headers: {out.strip()}")
        assert out == "notes.py mentions TODO.\n", out
        assert len(api.requests) == 2, "the Grep call's result did not go back to the model"
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("wheel check: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
