"""An MCP server over HTTP whose answers are chosen by the fuzzer.

POST /script with a JSON list of {"status", "type", "body" (latin-1 text), "close"}
queues the answers; every other POST takes the next one, with 987654321 replaced
by the request's id, (or 500 when none is left).
Prints its port on the first line of standard output."""

import http.server
import json
import os
import sys
import threading

queue = []
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        if self.path == "/script":
            with lock:
                queue[:] = json.loads(body)
            self._send(200, "application/json", b"{}", False)
            return
        with lock:
            a = queue.pop(0) if queue else {"status": 500, "type": "text/plain", "body": "", "close": False}
        try:
            rid = str(json.loads(body).get("id", "")).encode()
        except (ValueError, AttributeError):
            rid = b""
        self._send(a["status"], a["type"], a["body"].encode("latin-1").replace(b"987654321", rid), a["close"])

    def do_GET(self):
        self._send(405, "text/plain", b"", False)

    def do_DELETE(self):
        self._send(200, "text/plain", b"", False)

    def _send(self, status, ctype, body, close):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        if close:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


def _exit_with_parent():
    # The fuzzer holds our stdin; when it ends, so do we.
    sys.stdin.buffer.read()
    os._exit(0)


threading.Thread(target=_exit_with_parent, daemon=True).start()
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that close their connection early are expected here


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
