"""A stdio MCP server that follows a script given as JSON in argv[1].

Script keys (all optional):
  log          file that receives every line read, as read
  greeting     text written as a line before anything else
  exit         exit at once without reading
  errors       {method: error member} answered instead of a result
  tools        the tools/list result's "tools" value
  result       {method: result member}
  raw          {method: text written as the response line instead (latin-1 bytes)}
  before       lines written before every response (notifications, server requests)
  hang         [methods] never answered
  stderr       number of bytes written to standard error at start
  grandchild   file that receives the pid of a sleeping process this server starts
  ignore_eof   keep running after standard input ends
  pidfile      file that receives this server's pid
  big          the tools/call text is this many bytes long
  deep         the tools/call response line is an array nested this deep
  lists        tools/list results answered in turn (the last one again when they run out)
  endless      every tools/list result names a new cursor
  after        {method: lines written after the response}
  report       the tools/call text is JSON of this server's working directory and environment
  steps        done before answering tools/call, in order: {"sleep": seconds}, {"log": data}, or
               {"progress": n, ...} (a progress notification with the call's token unless the step
               names a progressToken)
  resources    {uri: contents} answered by resources/read (error -32002 for another uri)
  pages        resources/list results: page i answers cursor str(i) (no cursor: page 0)
"""

import json
import os
import select
import subprocess
import sys
import time

script = json.loads(sys.argv[1])
out = sys.stdout.buffer


def write(text):
    data = text if isinstance(text, bytes) else text.encode("latin-1")
    out.write(data + b"\n")
    out.flush()


if script.get("pidfile"):
    with open(script["pidfile"], "w") as f:
        f.write(str(os.getpid()))
if script.get("stderr"):
    sys.stderr.write("e" * script["stderr"])
    sys.stderr.flush()
if script.get("grandchild"):
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    with open(script["grandchild"], "w") as f:
        f.write(str(child.pid))
if script.get("exit"):
    sys.exit(0)
if "greeting" in script:
    write(script["greeting"])

log = open(script["log"], "ab", buffering=0) if script.get("log") else None
results = {"initialize": {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "scripted"}},
           "tools/list": {"tools": script.get("tools", [])},
           "tools/call": {"content": [{"type": "text", "text": "ok"}]}}
if script.get("big"):
    results["tools/call"] = {"content": [{"type": "text", "text": "x" * script["big"]}]}
if script.get("report"):
    report = json.dumps({"cwd": os.getcwd(), "env": dict(os.environ)})
    results["tools/call"] = {"content": [{"type": "text", "text": report}]}
results.update(script.get("result", {}))
if script.get("deep"):
    script.setdefault("raw", {})["tools/call"] = "[" * script["deep"] + "]" * script["deep"]

lists = script.get("lists", [])
pages = 0

for line in sys.stdin.buffer:
    if log:
        log.write(line)
    message = json.loads(line)
    method = message.get("method")
    if "id" not in message or method is None:
        continue  # notifications and the client's answers to our own requests
    if method in script.get("hang", []):
        select.select([sys.stdin], [], [])  # no answer; only the end of input ends the wait
        continue
    for extra in script.get("before", []):
        write(extra)
    if method == "tools/call":
        for step in script.get("steps", []):
            if "sleep" in step:
                time.sleep(step["sleep"])
            elif "log" in step:
                write(json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                                  "params": {"level": "info", "data": step["log"]}}))
            else:
                token = message.get("params", {}).get("_meta", {}).get("progressToken")
                write(json.dumps({"jsonrpc": "2.0", "method": "notifications/progress",
                                  "params": {"progressToken": token, **step}}))
    if method == "resources/read" and "resources" in script:
        uri = message["params"]["uri"]
        if uri in script["resources"]:
            reply = {"result": {"contents": script["resources"][uri]}}
        else:
            reply = {"error": {"code": -32002, "message": "Resource not found", "data": {"uri": uri}}}
        write(json.dumps({"jsonrpc": "2.0", "id": message["id"], **reply}))
    elif method == "resources/list" and "pages" in script:
        page = int(message.get("params", {}).get("cursor", "0"))
        result = script["pages"][page]
        write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}))
    elif method in script.get("raw", {}):
        write(script["raw"][method])
    elif method in script.get("errors", {}):
        write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": script["errors"][method]}))
    else:
        result = results.get(method, {})
        if method == "tools/list" and lists:
            result = lists[min(pages, len(lists) - 1)]
        if method == "tools/list" and script.get("endless"):
            result = {"tools": [], "nextCursor": str(pages)}
        pages += method == "tools/list"
        write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}))
    for extra in script.get("after", {}).get(method, []):
        write(extra)

if script.get("ignore_eof"):
    time.sleep(3600)
