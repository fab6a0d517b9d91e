"""Every built-in tool's call with arbitrary JSON input, through Engine.step, in a
scratch directory.

Paths are kept inside the scratch directory (fuzzed bytes, NUL and invalid UTF-8
included, but no leading slash or parent component); Bash only ever runs one of a
few harmless commands, while its other arguments take any shape; the web tools
talk to a stand-in for urllib's opener that answers with fuzzed bytes.
The step must never raise, the result must be text, the engine must stay usable
and nothing outside the scratch directory may change."""

import os
import urllib.error
import urllib.request

import atheris

with atheris.instrument_imports():
    import common
    from common import check

import _quorvel

TOOLS = ["Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch", "WebSearch"]
KNOWN_KEYS = {
    "Read": ["file_path", "offset", "limit"],
    "Write": ["file_path", "content"],
    "Edit": ["file_path", "old_string", "new_string", "replace_all"],
    "Bash": ["command", "timeout", "description", "run_in_background"],
    "Grep": ["pattern", "path", "glob", "type", "output_mode", "-i", "-A", "-B", "-C", "context", "head_limit",
             "offset", "multiline"],
    "Glob": ["pattern", "path"],
    "WebFetch": ["url", "max_length"],
    "WebSearch": ["query", "num_results"],
}
PATH_KEYS = {"file_path", "path"}
SAFE_COMMANDS = ["true", "false", "echo hi", "printf 'a\\0b\\377'", "exit 3", "echo err 1>&2", "sleep 0.05",
                 "yes | head -c 20000", "kill -9 $$", "cat a.txt 2>&1; ls"]
CONTENT_TYPES = ["text/html; charset=utf-8", "text/plain", "application/json", "", "text/html; charset=latin-1"]

scratch = None
engine = None
execs = 0


class Response:
    def __init__(self, body, ctype):
        self.body = body
        self.headers = {"Content-Type": ctype}

    def read(self, *args):
        return self.body[: args[0]] if args and args[0] is not None else self.body

    def close(self):
        pass


class FakeWeb:
    """Stands in for urllib.request.urlopen: the next answer is chosen by the fuzzer."""

    answer = None

    def __call__(self, *args, **kwargs):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


web = FakeWeb()


def schema_keys():
    keys, types = {}, {}
    for schema in _quorvel.default_tools():
        props = schema.get("input_schema", {}).get("properties", {})
        keys[schema["name"]] = sorted(set(props) | set(KNOWN_KEYS.get(schema["name"], [])))
        types[schema["name"]] = {k: v.get("type") for k, v in props.items()}
    return keys, types


def setup():
    global scratch, engine, KEYS, TYPES
    scratch = common.Scratch("tools")
    engine = _quorvel.Engine()
    KEYS, TYPES = schema_keys()
    urllib.request.urlopen = web
    urllib.request.OpenerDirector.open = lambda self, *args, **kwargs: web(*args, **kwargs)
    with open("a.txt", "wb") as f:
        f.write(b"alpha\nbeta\r\n\xff\x00gamma\n")


def safe_command(fdp, v):
    """Bash runs only harmless commands; values that are not text keep their shape."""
    if v is None or isinstance(v, (bool, int, float, list, tuple, dict)):
        return v
    return fdp.PickValueInList(SAFE_COMMANDS)


def arg_value(fdp):
    k = fdp.ConsumeIntInRange(0, 5)
    if k == 0:
        return common.value(fdp)
    if k == 1:
        return common.number(fdp)
    if k == 2:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
    if k == 3:
        return fdp.PickValueInList(["a.txt", "alpha", "", ".", "*", "**/*", "content", "count", "py", "a", "\x00"])
    return common.text(fdp, 32)


def typed_value(fdp, key, kind):
    """A value of the declared type, drawn from the values that matter for it."""
    if kind == "integer":
        return fdp.PickValueInList([0, 1, 2, 3, -1, 10, 100, 2**31 - 1, -(2**31), 2**31, 2**40, fdp.ConsumeInt(4)])
    if kind == "boolean":
        return fdp.ConsumeBool()
    if key in PATH_KEYS:
        return fdp.PickValueInList(["a.txt", "b.txt", "d/c.txt", ".", "d", "", "missing", "a.txt/x"]) \
            if fdp.ConsumeIntInRange(0, 3) else fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
    if key == "output_mode":
        return fdp.PickValueInList(["content", "files_with_matches", "count", "bogus"])
    if key == "url":
        return fdp.PickValueInList(["http://127.0.0.1/x", "https://example.invalid/", "ftp://x", "", "not a url"])
    return arg_value(fdp)


def tool_input(fdp, name):
    if fdp.ConsumeIntInRange(0, 9) == 0:
        return common.value(fdp)  # any shape, not only objects
    out = {}
    types = TYPES.get(name, {})
    if fdp.ConsumeIntInRange(0, 3):
        # Mostly well-typed: every declared argument present or not, of its type or not.
        for k in KEYS[name]:
            if fdp.ConsumeIntInRange(0, 2):
                out[k] = typed_value(fdp, k, types.get(k)) if fdp.ConsumeIntInRange(0, 5) else arg_value(fdp)
    else:
        keys = KEYS[name]
        for _ in range(fdp.ConsumeIntInRange(0, len(keys) + 1)):
            k = fdp.PickValueInList(keys) if fdp.ConsumeIntInRange(0, 7) else common.key(fdp)
            out[k] = arg_value(fdp)
    for k in list(out):
        if k in PATH_KEYS or (name == "Glob" and k == "pattern"):
            out[k] = common.confine_path(out[k])
        if name == "Bash" and k == "command":
            out[k] = safe_command(fdp, out[k])
    if name == "Bash" and isinstance(out.get("command"), str):
        # Give the kill path a chance: a tiny time-out, or none.
        if fdp.ConsumeBool():
            out["timeout"] = fdp.PickValueInList([1, 5, 0, -1, 2.7, True])
    return out


def one_input(data):
    global execs
    execs += 1
    fdp = atheris.FuzzedDataProvider(data)
    name = fdp.PickValueInList(TOOLS)
    if name in ("WebFetch", "WebSearch"):
        if fdp.ConsumeIntInRange(0, 5) == 0:
            web.answer = fdp.PickValueInList(
                [urllib.error.URLError("refused"), TimeoutError("timed out"), ValueError("unknown url type"),
                 urllib.error.HTTPError("http://x/", 500, "boom", {}, None)])
        else:
            web.answer = Response(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 2048)), fdp.PickValueInList(CONTENT_TYPES))
        if fdp.ConsumeBool():
            os.environ["BRAVE_API_KEY"] = "k"
        else:
            os.environ.pop("BRAVE_API_KEY", None)
    arg = tool_input(fdp, name)
    reply = [{"type": "tool_use", "id": "t", "name": name, "input": arg}]
    try:
        done = engine.step(reply)
    except (RuntimeError, RecursionError, common.StrFails):
        # The input itself could not be converted: refused before any tool ran.
        try:
            common.to_model(reply)
        except common.Refused:
            return
        raise
    check(done is False, "a tool call finished the conversation", name, arg)
    try:
        messages = engine.messages
    except UnicodeDecodeError:
        # An object key in the input that is not UTF-8 cannot be read back into Python.
        try:
            common.to_python(common.to_model(reply))
        except common.BadKey:
            engine.reset()
            return
        raise
    result = messages[-1]["content"][0]
    check(result["type"] == "tool_result" and result["tool_use_id"] == "t", "no tool result", name, arg)
    check(isinstance(result["content"], str), "result is not text", name, arg, result)
    content = result["content"]
    common.feature(name, result.get("is_error", False),
                   content[:40] if content.startswith(("Error", "OK", "(", "[")) else min(content.count("\n"), 8))
    check(scratch.outside_unchanged(), "a file outside the scratch directory changed", name, arg)
    check(os.getcwd() == scratch.root, "the current directory changed", name, arg)
    if len(messages) > 40:
        engine.reset()
    if execs % 500 == 0:
        scratch.clear()
        with open("a.txt", "wb") as f:
            f.write(b"alpha\nbeta\r\n\xff\x00gamma\n")


if __name__ == "__main__":
    common.main(one_input, setup)
