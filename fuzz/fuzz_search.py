"""Glob and Grep with arbitrary patterns over arbitrary little trees of files.

Each input builds a small tree in the scratch directory (fuzzed names and contents,
NUL bytes and invalid UTF-8 included), then asks Glob for a fuzzed glob and Grep
for a fuzzed regular expression with fuzzed options. The calls must return text,
and a glob naming an existing file literally must find it."""

import os

import atheris

with atheris.instrument_imports():
    import common
    from common import check

import _quorvel

TOKENS = ["*", "**", "?", "[", "]", "{", "}", ",", "\\", "/", ".", "a", "b", "(", ")", "+", "|", "^", "$", "\x00",
          "\udcff", "[!a]", "[^a]", "{a,b}", "**/", "(?", "\\d", "\\w+", ".*", "(a+)+", "\\Q", "\\E", "\\p{L}",
          "(?<n>a)", "\\k<n>", "(?R)", "x{2,}", "[[:alpha:]]", "\\", "-", "é", "\\1", "(*UTF)", "(?i)", "\n", "\r"]
NAMES = ["a.txt", "b.py", "c.cpp", "d/e.rs", "d/f/g.md", "h", ".hidden", "sp ace.txt", "x\xff.txt", "CMakeLists.txt"]

scratch = None
engine = None


def setup():
    global scratch, engine
    scratch = common.Scratch("search")
    engine = _quorvel.Engine()


def pattern(fdp):
    if fdp.ConsumeIntInRange(0, 4) == 0:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
    parts = [fdp.PickValueInList(TOKENS) for _ in range(fdp.ConsumeIntInRange(0, 8))]
    s = "".join(parts)
    return s.encode("utf-8", "surrogateescape")


def utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def make_tree(fdp):
    scratch.clear()
    made = []
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        if fdp.ConsumeIntInRange(0, 2):
            name = fdp.PickValueInList(NAMES).encode("utf-8", "surrogateescape")
        else:
            name = common.confine_path(fdp.ConsumeBytes(12)).replace(b"\x00", b"_")
        if not name or name in (b".", b".."):  # (confined: never outside the scratch directory)
            continue
        d = os.path.dirname(name)
        try:
            if d:
                os.makedirs(d, exist_ok=True)
            with open(name, "wb") as f:
                f.write(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 200)))
            made.append(name)
        except OSError:
            pass
    return made


def call(name, arg):
    assert engine.step([{"type": "tool_use", "id": "s", "name": name, "input": arg}]) is False
    result = engine.messages[-1]["content"][0]
    check(isinstance(result["content"], str), "result is not text", name, arg, result)
    content = result["content"]
    common.feature(name, content[:32] if content.startswith(("Error", "(")) else min(content.count("\n"), 8))
    engine.reset()
    return result


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    made = make_tree(fdp)
    g = pattern(fdp)
    arg = {"pattern": common.confine_path(g)}
    if fdp.ConsumeBool():
        arg["path"] = fdp.PickValueInList([".", "d", "a.txt", "missing", "", b"d/\xff"])
    call("Glob", arg)
    # A plain file name without glob characters is found literally.
    plain = [m for m in made if not any(c in m for c in b"*?[]{}\\\r\n\x00") and utf8(m)]
    if plain and fdp.ConsumeIntInRange(0, 3) == 0:
        # The relative path has no "." elements.
        want = b"/".join(c for c in fdp.PickValueInList(plain).split(b"/") if c not in (b".", b""))
        result = call("Glob", {"pattern": want})
        if "not built yet" not in result["content"]:
            check(want.decode() in result["content"], "a literal glob does not find its file", want, result)
    grep = {"pattern": pattern(fdp)}
    for k in ("path", "glob", "type", "output_mode", "-i", "-A", "-B", "-C", "head_limit", "offset", "multiline"):
        if fdp.ConsumeIntInRange(0, 3) == 0:
            if k in ("glob",):
                grep[k] = pattern(fdp)
            elif k == "path":
                grep[k] = fdp.PickValueInList([".", "d", "a.txt", "missing"])
            elif k == "type":
                grep[k] = fdp.PickValueInList(["py", "cpp", "txt", "cmake", "nope", ""])
            elif k == "output_mode":
                grep[k] = fdp.PickValueInList(["content", "files_with_matches", "count", "other"])
            elif k in ("-i", "multiline"):
                grep[k] = fdp.ConsumeBool()
            else:
                grep[k] = fdp.PickValueInList([0, 1, 2, -1, 2**31 - 1, -(2**31), 5])
    call("Grep", grep)
    check(scratch.outside_unchanged(), "a file outside the scratch directory changed")


if __name__ == "__main__":
    common.main(one_input, setup)
