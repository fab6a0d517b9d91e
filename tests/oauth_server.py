"""A scripted authorization server on 127.0.0.1, with the protected resource's metadata and a tiny MCP
server (at /mcp) that takes only the bearer tokens it issued.

It checks what a real one checks: the client and its authentication (secret in the header or the body,
or a JWT signed with the client's key), the redirect URI, PKCE (S256), the `resource` of every request,
refresh tokens (rotated). `requests` records (method, path, form or query) for assertions."""

import base64
import hashlib
import json
import secrets
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlencode, urlsplit

from joserfc import jwt
from joserfc.errors import JoseError


class AuthServer:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.resource = self.base + "/mcp"
        self.issuer = self.base            # set_issuer() moves it under a path
        self.prm_paths = {"/.well-known/oauth-protected-resource/mcp"}
        self.metadata_paths = {"/.well-known/oauth-authorization-server"}
        self.metadata = {}                 # overrides of the authorization server's metadata
        self.clients = {}                  # client_id -> {"secret", "redirect_uris", "key"}
        self.codes = {}                    # code -> what the authorization bound it to
        self.tokens = {}                   # access token -> {"client_id", "scope", "resource", "expires_at"}
        self.refresh = {}                  # refresh token -> {"client_id", "scope", "resource"}
        self.requests = []                 # (method, path, params)
        self.auth_used = []                # how each token request authenticated its client
        self.expires_in = 3600
        self.state_reply = None            # a state to send back in place of the client's
        self.deny = False                  # the person says no
        self.token_error = None            # an error body every token request gets
        self.token_reply = None            # (status, raw body) every token request gets
        self.required_scope = None         # what /mcp asks for on top of a valid token (403 otherwise)

    def set_issuer(self, path, where):
        """Move the issuer under `path` with its metadata at `where`: "oauth", "openid" (name, then path) or
        "openid-after" (path, then name)."""
        self.issuer = self.base + path
        self.metadata_paths = {{"oauth": f"/.well-known/oauth-authorization-server{path}",
                                "openid": f"/.well-known/openid-configuration{path}",
                                "openid-after": f"{path}/.well-known/openid-configuration"}[where]}

    def server_metadata(self):
        return {"issuer": self.issuer, "authorization_endpoint": self.base + "/authorize",
                "token_endpoint": self.base + "/token", "registration_endpoint": self.base + "/register",
                "code_challenge_methods_supported": ["S256"], "client_id_metadata_document_supported": True,
                "token_endpoint_auth_methods_supported": ["client_secret_basic", "client_secret_post",
                                                          "private_key_jwt", "none"],
                **self.metadata}

    def add_client(self, client_id, secret=None, key=None, redirect_uris=()):
        self.clients[client_id] = {"secret": secret, "key": key, "redirect_uris": list(redirect_uris)}

    def sent(self, path):
        """The params of each request to path."""
        return [params for _, p, params in self.requests if p == path]

    def challenge(self, **extra):
        params = {"resource_metadata": self.base + "/.well-known/oauth-protected-resource/mcp", **extra}
        return "Bearer " + ", ".join(f'{k}="{v}"' for k, v in params.items())

    # -- the endpoints ---------------------------------------------------------------------------

    def client_document(self, client_id):
        with urllib.request.urlopen(client_id, timeout=5) as response:
            return json.load(response)

    def authorize(self, q):
        client_id, redirect_uri = q.get("client_id"), q.get("redirect_uri", "")
        if client_id in self.clients:
            known = redirect_uri in self.clients[client_id]["redirect_uris"]
        elif client_id and client_id.startswith(self.base):  # a client metadata document
            document = self.client_document(client_id)
            # a loopback redirect may use any port
            known = document["client_id"] == client_id and any(
                urlsplit(uri)._replace(netloc="127.0.0.1") == urlsplit(redirect_uri)._replace(netloc="127.0.0.1")
                for uri in document["redirect_uris"])
        else:
            known = False
        if not known or q.get("response_type") != "code":
            return 400, {}, {"error": "invalid_request", "error_description": "unknown client or redirect"}
        if q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
            return 400, {}, {"error": "invalid_request", "error_description": "PKCE required"}
        if q.get("resource") != self.resource:
            return 400, {}, {"error": "invalid_target"}
        if self.deny:
            answer = {"error": "access_denied", "error_description": "the person said no"}
        else:
            code = secrets.token_urlsafe(16)
            self.codes[code] = {"client_id": client_id, "redirect_uri": redirect_uri, "scope": q.get("scope", ""),
                                "challenge": q["code_challenge"], "resource": q["resource"]}
            answer = {"code": code}
        answer["state"] = self.state_reply or q.get("state", "")
        return 302, {"Location": f"{redirect_uri}?{urlencode(answer)}"}, None

    def authenticate(self, form, headers):
        """The client_id the request proves, or None."""
        if headers.get("Authorization", "").startswith("Basic "):
            user, _, password = base64.b64decode(headers["Authorization"][6:]).decode().partition(":")
            self.auth_used.append("client_secret_basic")
            client = self.clients.get(user)
            return user if client and client["secret"] == password else None
        if "client_assertion" in form:
            self.auth_used.append("private_key_jwt")
            payload = form["client_assertion"].split(".")[1]
            claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))  # who claims to sign
            client = self.clients.get(claims.get("iss"))
            if client is None or client["key"] is None:
                return None
            try:
                token = jwt.decode(form["client_assertion"], client["key"], algorithms=["RS256", "ES256"])
            except JoseError:  # a bad signature
                return None
            ok = (token.claims["sub"] == token.claims["iss"] and token.claims["aud"] == self.base + "/token"
                  and token.claims["exp"] > time.time())
            return token.claims["iss"] if ok else None
        client_id = form.get("client_id")
        if "client_secret" in form:
            self.auth_used.append("client_secret_post")
            client = self.clients.get(client_id)
            return client_id if client and client["secret"] == form["client_secret"] else None
        self.auth_used.append("none")
        public = client_id in self.clients and self.clients[client_id]["secret"] is None
        return client_id if public or (client_id or "").startswith(self.base) else None

    def issue(self, client_id, scope, resource):
        access, refresh = "at-" + secrets.token_urlsafe(12), "rt-" + secrets.token_urlsafe(12)
        self.tokens[access] = {"client_id": client_id, "scope": scope, "resource": resource,
                               "expires_at": time.time() + self.expires_in}
        self.refresh[refresh] = {"client_id": client_id, "scope": scope, "resource": resource}
        return 200, {}, {"access_token": access, "token_type": "Bearer", "expires_in": self.expires_in,
                         "refresh_token": refresh, "scope": scope}

    def token(self, form, headers):
        if self.token_reply is not None:
            return self.token_reply[0], {}, self.token_reply[1]
        if self.token_error is not None:
            return 400, {}, self.token_error
        client_id = self.authenticate(form, headers)
        if client_id is None:
            return 401, {}, {"error": "invalid_client"}
        if form.get("resource") != self.resource:
            return 400, {}, {"error": "invalid_target"}
        grant = form.get("grant_type")
        if grant == "authorization_code":
            bound = self.codes.pop(form.get("code"), None)
            verifier = form.get("code_verifier", "").encode()
            challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
            if (bound is None or bound["client_id"] != client_id or bound["redirect_uri"] != form.get("redirect_uri")
                    or bound["challenge"] != challenge or bound["resource"] != form["resource"]):
                return 400, {}, {"error": "invalid_grant"}
            return self.issue(client_id, bound["scope"], bound["resource"])
        if grant == "refresh_token":
            held = self.refresh.pop(form.get("refresh_token"), None)
            if held is None or held["client_id"] != client_id:
                return 400, {}, {"error": "invalid_grant"}
            return self.issue(client_id, held["scope"], held["resource"])
        if grant == "client_credentials":
            return self.issue(client_id, form.get("scope", ""), form["resource"])
        return 400, {}, {"error": "unsupported_grant_type"}

    def register(self, body):
        if not body.get("redirect_uris") and "client_credentials" not in body.get("grant_types", []):
            return 400, {}, {"error": "invalid_redirect_uri"}
        client_id = "dyn-" + secrets.token_hex(4)
        public = body.get("token_endpoint_auth_method") == "none"
        secret = None if public else "dyn-secret-" + secrets.token_hex(8)
        self.add_client(client_id, secret=secret, redirect_uris=body.get("redirect_uris", []))
        return 201, {}, {**body, "client_id": client_id, **({"client_secret": secret} if secret else {})}

    def mcp(self, message, headers):
        """Just enough of MCP to list and call one tool, behind the bearer token."""
        bearer = headers.get("Authorization", "")
        held = self.tokens.get(bearer.removeprefix("Bearer ")) if bearer.startswith("Bearer ") else None
        if held is None or held["resource"] != self.resource or held["expires_at"] < time.time():
            return 401, {"WWW-Authenticate": self.challenge()}, {"error": "invalid_token"}
        if self.required_scope and self.required_scope not in held["scope"].split():
            return 403, {"WWW-Authenticate": self.challenge(error="insufficient_scope", scope=self.required_scope)}, {}
        if "id" not in message:
            return 202, {}, None
        method = message["method"]
        if method == "initialize":
            result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "guarded"}}
        elif method == "tools/list":
            result = {"tools": [{"name": "whoami", "inputSchema": {"type": "object"}}]}
        else:
            result = {"content": [{"type": "text", "text": f"you are {held['client_id']}"}]}
        return 200, {}, {"jsonrpc": "2.0", "id": message["id"], "result": result}


def serve():
    """Start an AuthServer on a free port; returns (state, stop)."""
    state = None

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, headers, body):
            raw = body if isinstance(body, bytes) else b"" if body is None else json.dumps(body).encode()
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            if body is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)

        def do_GET(self):
            parts = urlsplit(self.path)
            query = dict(parse_qsl(parts.query))
            state.requests.append(("GET", parts.path, query))
            if parts.path in state.prm_paths:
                self.reply(200, {}, {"resource": state.resource, "authorization_servers": [state.issuer],
                                     "scopes_supported": ["read"]})
            elif parts.path in state.metadata_paths:
                self.reply(200, {}, state.server_metadata())
            elif parts.path == "/authorize":
                self.reply(*state.authorize(query))
            elif parts.path == "/mcp":
                self.reply(405, {}, None)  # no stream for the server's own messages
            elif parts.path == "/client.json":
                self.reply(200, {}, {"client_id": state.base + "/client.json", "client_name": "test client",
                                     "redirect_uris": ["http://127.0.0.1/callback"],
                                     "token_endpoint_auth_method": "none"})
            else:
                self.reply(404, {}, {"error": "not_found"})

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            path = urlsplit(self.path).path
            if path == "/token":
                form = dict(parse_qsl(raw.decode()))
                state.requests.append(("POST", path, form))
                self.reply(*state.token(form, self.headers))
            elif path == "/register":
                body = json.loads(raw)
                state.requests.append(("POST", path, body))
                self.reply(*state.register(body))
            elif path == "/mcp":
                message = json.loads(raw)
                state.requests.append(("POST", path, message))
                self.reply(*state.mcp(message, self.headers))
            else:
                self.reply(404, {}, {"error": "not_found"})

        def do_DELETE(self):
            self.reply(405, {}, None)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    state = AuthServer(server.server_address[1])
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()

    def stop():
        server.shutdown()
        server.server_close()

    return state, stop
