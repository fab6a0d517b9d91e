"""Helpers shared by the MCP tests."""

import contextlib
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

from conftest import tool_use

SERVERS = Path(__file__).parent / "mcp_servers"
SDK_SERVER = [sys.executable, str(SERVERS / "sdk_server.py")]
FASTMCP_SERVER = [sys.executable, str(SERVERS / "fastmcp_server.py")]

INIT_LINE = (
    '{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},'
    '"clientInfo":{"name":"quorvel","version":"0.1.0"},"protocolVersion":"2025-11-25"}}'
)


def scripted(**script):
    """The command of a scripted stdio server (see mcp_servers/scripted.py)."""
    return [sys.executable, str(SERVERS / "scripted.py"), json.dumps(script)]


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def read_pid(path):
    return int(Path(path).read_text())


def call(engine, name, input=None, id="c1"):
    """One step with one tool_use; returns its tool_result block."""
    engine.step([tool_use(name, {} if input is None else input, id)])
    return engine.messages[-1]["content"][0]


@contextlib.contextmanager
def ctrl_c_soon():
    """Ctrl-C from outside in a moment (the engine holds the interpreter lock while it waits).

    The interpreter's own handler is put in place for the while: a process started in the
    background by a shell inherits SIGINT as ignored.
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        yield
    finally:
        killer.kill()  # a call that ended early must not be followed by a stray Ctrl-C
        killer.wait()
        signal.signal(signal.SIGINT, previous)


def eventually(check, seconds=10):
    """Waits until check() is true (for what a background thread of the engine does); False if it never is."""
    import time

    end = time.monotonic() + seconds
    while not check():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


class LocalCA:
    """A certificate authority made for the test run, and a certificate it signed for 127.0.0.1.

    `bundle` is the CA's certificate (PEM) to trust; `server_context()` an ssl context serving the
    signed certificate."""

    def __init__(self, directory, name="quorvel test CA"):
        import datetime
        import ipaddress

        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        now = datetime.datetime.now(datetime.timezone.utc)

        def certificate(subject, issuer, key, signer, ca):
            # What a strict verifier (Python's default context) asks for: key identifiers, key usage.
            builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
                       .serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(days=1))
                       .not_valid_after(now + datetime.timedelta(days=2))
                       .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
                       .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
                       .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.public_key()),
                                      critical=False)
                       .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=ca, crl_sign=ca,
                                                    content_commitment=False, key_encipherment=False,
                                                    data_encipherment=False, key_agreement=False,
                                                    encipher_only=False, decipher_only=False), critical=True))
            if not ca:
                builder = builder.add_extension(
                    x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                 x509.DNSName("localhost")]), critical=False)
            return builder.sign(signer, hashes.SHA256())

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        ca_cert = certificate(ca_name, ca_name, ca_key, ca_key, True)
        key = ec.generate_private_key(ec.SECP256R1())
        cert = certificate(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]), ca_name, key, ca_key,
                           False)
        directory = Path(directory)
        self.bundle = str(directory / "ca.pem")
        Path(self.bundle).write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
        self.cert = str(directory / "server.pem")
        Path(self.cert).write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        self.key = str(directory / "server.key")
        Path(self.key).write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                     serialization.NoEncryption()))

    def server_context(self):
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        return context
