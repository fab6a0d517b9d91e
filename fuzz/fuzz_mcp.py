"""The MCP client against servers that answer arbitrary bytes and arbitrary JSON.

stdio: one server stays connected; each input makes it answer the next tools/call
with fuzzed bytes (one line). HTTP: each input scripts every answer of a local
server, the handshake included, then connects and calls the tools it listed.
A call must give a text result (an "Error (MCP): " one when it fails, with the
error flag), add_mcp_server must fail only with an exception, and nothing hangs."""

import http.client
import json
import os
import subprocess
import sys

import atheris

with atheris.instrument_imports():
    import common
    from common import check

import _quorvel

HERE = os.path.dirname(os.path.abspath(__file__))
ID = 987654321  # the stub servers put the request's own id in its place
scratch = stdio_engine = http_proc = port = answer_file = None
execs = 0


def connect(engine, name, target, timeout):
    try:
        engine.add_mcp_server(name, target, timeout=timeout)
    except TypeError:
        engine.add_mcp_server(name, target)


def setup():
    global scratch, stdio_engine, http_proc, port, answer_file
    scratch = common.Scratch("mcp")
    answer_file = os.path.join(scratch.root, "answer")
    open(answer_file, "wb").close()
    stdio_engine = _quorvel.Engine(tools=False)
    # A blank line or an answer to another request is skipped: such inputs cost the time-out.
    connect(stdio_engine, "fz", [sys.executable, os.path.join(HERE, "mcp_stub_stdio.py"), answer_file], 1.0)
    http_proc = subprocess.Popen([sys.executable, os.path.join(HERE, "mcp_stub_http.py")], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
    port = int(http_proc.stdout.readline())


def deep(n, open_, close):
    return open_ * n + close * n


def json_body(fdp):
    """Mostly well-formed JSON-RPC, with fuzzed members and values."""
    k = 9 - fdp.ConsumeIntInRange(0, 9)  # when the input runs out: a well-formed answer
    if k == 0:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 300))
    if k == 1:
        n = fdp.PickValueInList([10, 999, 1001, 20000, 200000])
        return b'{"jsonrpc":"2.0","id":%d,"result":' % ID + deep(n, b"[", b"]") + b"}"
    # Now and then an answer to some other request, which the client must not take.
    msg = {"jsonrpc": "2.0", "id": fdp.PickValueInList([ID + 1, "x", None]) if fdp.ConsumeIntInRange(0, 15) == 15 else ID}
    r = fdp.ConsumeIntInRange(0, 6)
    if r == 0:
        msg["error"] = common.value(fdp)
    elif r == 1:
        msg["result"] = common.value(fdp)
    else:
        blocks = []
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            b = fdp.PickValueInList([{"type": "text", "text": "t"}, {"type": "image", "data": "x"}, {"type": "text"},
                                     {"type": "text", "text": 5}, 7, {"type": 1}, {"text": "no type"}])
            blocks.append(b)
        msg["result"] = {"content": blocks if fdp.ConsumeIntInRange(0, 5) else {"a": 1}, "isError": fdp.ConsumeBool()}
        if fdp.ConsumeBool():
            msg["result"]["tools"] = [{"name": fdp.PickValueInList(["echo", "t2", 3, None]),
                                      "inputSchema": common.value(fdp), "description": common.value(fdp)}
                                     for _ in range(fdp.ConsumeIntInRange(0, 3))]
    try:
        return json.dumps(msg, default=str).encode("utf-8", "surrogatepass")
    except (ValueError, TypeError, common.StrFails):
        return b"{}"


def check_result(engine, what):
    result = engine.messages[-1]["content"][0]
    check(isinstance(result["content"], str), "result is not text", what, result)
    common.feature(result.get("is_error", False), result["content"])
    if result.get("is_error"):
        check(result["content"].startswith("Error (MCP): "), "an MCP failure without its prefix", what, result)


def stdio_case(fdp):
    body = json_body(fdp).replace(b"\n", b" ").replace(b"\r", b" ")
    with open(answer_file, "wb") as f:
        f.write(body)
    arg = common.value(fdp) if fdp.ConsumeIntInRange(0, 3) == 0 else {"x": common.value(fdp)}
    reply = [{"type": "tool_use", "id": "m", "name": "echo", "input": arg}]
    try:
        common.to_python(common.to_model(reply))
    except (common.Refused, common.BadKey):
        return  # the input itself cannot be converted, or not read back
    stdio_engine.step(reply)
    check_result(stdio_engine, body[:200])
    if len(stdio_engine.messages) > 40:
        stdio_engine.reset()


def http_case(fdp):
    script = []
    for i in range(fdp.ConsumeIntInRange(1, 6)):
        script.append({"status": fdp.PickValueInList([200, 200, 200, 202, 204, 400, 404, 500]),
                       "type": fdp.PickValueInList(["application/json", "text/event-stream", "", "text/html"]),
                       "body": json_body(fdp).decode("latin-1"), "close": fdp.ConsumeIntInRange(0, 5) == 0})
        if script[-1]["type"] == "text/event-stream" and fdp.ConsumeBool():
            script[-1]["body"] = "event: message\ndata: " + script[-1]["body"] + "\n\n"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/script", json.dumps(script), {"Content-Type": "application/json"})
    conn.getresponse().read()
    conn.close()
    engine = _quorvel.Engine(tools=False)
    try:
        connect(engine, "h", f"http://127.0.0.1:{port}/mcp", 0.5)
    except (RuntimeError, ValueError, RecursionError):
        return
    for n, name in enumerate(engine.tool_names[:3]):
        engine.step([{"type": "tool_use", "id": f"h{n}", "name": name, "input": {}}])
        check_result(engine, script)


def one_input(data):
    global execs
    execs += 1
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 2):
        stdio_case(fdp)
    else:
        http_case(fdp)
    check(scratch.outside_unchanged(), "a file outside the scratch directory changed")


if __name__ == "__main__":
    if not hasattr(_quorvel.Engine, "add_mcp_server"):
        print("SKIP: this build has no MCP client (Engine.add_mcp_server)")
        sys.exit(0)
    common.main(one_input, setup)
