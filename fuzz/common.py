"""Shared pieces of the fuzz targets: value generators, a model of the
Python <-> JSON round trip, a scratch directory and the driver entry point.

Each target is a script `fuzz/fuzz_<name>.py` that defines `setup()` (optional)
and `one_input(data: bytes)`, and ends with `common.main(one_input, setup)`.
A target signals a fault by raising FuzzFault (or any exception it does not
expect); atheris then stores the input under build/fuzz/crashes/.
"""

import math
import os
import re
import shutil
import sys
import tempfile
import zlib

import atheris

MAX_DEPTH = 1000  # the conversions' nesting limit
sys.setrecursionlimit(20000)  # the model below recurses as deep as the values


class FuzzFault(AssertionError):
    """An invariant of the engine does not hold for this input."""


class StrFails(Exception):
    """Raised by the str() of a generated object."""


class Opaque:
    """An object that is neither a JSON kind nor a container: converted by str()."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class BadStr:
    def __str__(self):
        raise StrFails("str() refused")


class IntKind(int):
    pass


class StrKind(str):
    pass


class DictKind(dict):
    pass


class ListKind(list):
    pass


def check(cond, what, *detail):
    if not cond:
        raise FuzzFault(what + ("" if not detail else ": " + " | ".join(repr(d)[:300] for d in detail)))


# ---------------------------------------------------------------- generators

def text(fdp, n=24):
    """A str, sometimes holding lone surrogates (which cannot become UTF-8)."""
    k = fdp.ConsumeIntInRange(0, 7)
    if k == 0:
        return fdp.ConsumeUnicode(n)  # may hold surrogates
    if k == 1:
        return fdp.ConsumeBytes(n).decode("latin-1")
    return fdp.ConsumeUnicodeNoSurrogates(n)


def number(fdp):
    k = fdp.ConsumeIntInRange(0, 6)
    if k == 0:
        return fdp.ConsumeInt(9)  # up to 72 bits: beyond the signed 64-bit range
    if k == 1:
        return fdp.PickValueInList([2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64, 0, -1, 2**31, -(2**31) - 1])
    if k == 2:
        return fdp.ConsumeFloat()  # NaN and infinities included
    if k == 3:
        return fdp.PickValueInList([True, False])
    if k == 4:
        return IntKind(fdp.ConsumeInt(4))
    return fdp.ConsumeInt(4)


def value(fdp, depth=0, keys=None):
    """An arbitrary Python value of the kinds the conversions know, and some they don't."""
    top = 13 if depth < 6 else 8
    k = fdp.ConsumeIntInRange(0, top)
    if k == 0:
        return None
    if k in (1, 2):
        return number(fdp)
    if k in (3, 4):
        return text(fdp)
    if k == 5:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 24))
    if k == 6:
        return StrKind(fdp.ConsumeUnicodeNoSurrogates(8))
    if k == 7:
        return fdp.PickValueInList([Opaque("opaque"), Opaque("\ud800"), BadStr(), {1, 2}, frozenset(), 1 + 2j])
    if k == 8:
        # Deep nesting around the conversions' limit.
        d = fdp.PickValueInList([MAX_DEPTH - 2, MAX_DEPTH - 1, MAX_DEPTH, MAX_DEPTH + 1, fdp.ConsumeIntInRange(0, 1200)])
        inner = value(fdp, 99)
        for _ in range(d):
            inner = [inner] if fdp.ConsumeBool() else {"k": inner}
        return inner
    n = fdp.ConsumeIntInRange(0, 4)
    if k in (9, 10):
        items = [value(fdp, depth + 1, keys) for _ in range(n)]
        return tuple(items) if k == 10 else (ListKind(items) if fdp.ConsumeIntInRange(0, 5) == 0 else items)
    out = DictKind() if k == 11 and fdp.ConsumeBool() else {}
    for _ in range(n):
        out[key(fdp, keys)] = value(fdp, depth + 1, keys)
    return out


def key(fdp, keys=None):
    k = fdp.ConsumeIntInRange(0, 9)
    if keys and k < 5:
        return fdp.PickValueInList(keys)
    if k == 5:
        return fdp.ConsumeBytes(4)
    if k == 6:
        return fdp.PickValueInList([1, None, 2.5, (1,)])
    if k == 7:
        return StrKind(fdp.ConsumeUnicodeNoSurrogates(4))
    return text(fdp, 6)


# ---------------------------------------------------- model of the round trip

class Refused(Exception):
    """The model says the engine must refuse this value (cast error, depth, str() failing)."""


class BadKey(Exception):
    """The model says reading the value back fails on an object key that is not UTF-8."""


def _utf8(s):
    try:
        return s.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused("not UTF-8") from None


def to_model(v, depth=0):
    """What py_to_json makes of v, as raw JSON: strings are bytes, objects are dicts of bytes keys."""
    if v is None:
        return None
    if type(v) is bool:
        return v
    if isinstance(v, int):
        # Past 64 bits signed: unsigned while it fits, then a float, then the largest
        # float of its sign, as a JSON parser would hold it.
        if -(2**63) <= v < 2**64:
            return int(v)
        try:
            return float(v)
        except OverflowError:
            return math.copysign(sys.float_info.max, v)
    if isinstance(v, float):
        return float(v)
    if isinstance(v, str):
        return _utf8(v)
    if isinstance(v, bytes):
        return bytes(v)
    if isinstance(v, dict):
        if depth >= MAX_DEPTH:
            raise Refused("depth")
        out = {}
        for k, item in list(v.items()):
            if isinstance(k, str):
                rk = _utf8(k)
            elif isinstance(k, bytes):
                rk = bytes(k)
            else:
                raise Refused("key type")
            out[rk] = to_model(item, depth + 1)
        return out
    if isinstance(v, (list, tuple)):
        if depth >= MAX_DEPTH:
            raise Refused("depth")
        return [to_model(x, depth + 1) for x in v]
    try:
        s = str(v)
    except StrFails:
        raise Refused("str") from None
    return _utf8(s)


def to_python(m):
    """What json_to_py makes of a raw model value."""
    if isinstance(m, bytes):
        return m.decode("utf-8", "replace")
    if isinstance(m, list):
        return [to_python(x) for x in m]
    if isinstance(m, dict):
        out = {}
        for k in sorted(m):
            try:
                out[k.decode("utf-8")] = to_python(m[k])
            except UnicodeDecodeError:
                raise BadKey(k) from None
        return out
    return m


def same(a, b):
    """Equality that also checks types, key order and NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


# ------------------------------------------------------------ scratch space

class Scratch:
    """A scratch directory that is the process's current directory while the target runs,
    with a sentinel file beside it that no tool call may change."""

    def __init__(self, name):
        self.outer = tempfile.mkdtemp(prefix=f"quorvel-fuzz-{name}-")
        self.root = os.path.join(self.outer, "scratch")
        os.mkdir(self.root)
        self.sentinel = os.path.join(self.outer, "sentinel.txt")
        with open(self.sentinel, "wb") as f:
            f.write(b"must not change\n")
        self._sentinel_stat = self._stat()
        os.chdir(self.root)

    def _stat(self):
        st = os.stat(self.sentinel)
        return (st.st_size, st.st_mtime_ns, st.st_ino)

    def outside_unchanged(self):
        return sorted(os.listdir(self.outer)) == ["scratch", "sentinel.txt"] and self._stat() == self._sentinel_stat

    def clear(self):
        for name in os.listdir(self.root):
            p = os.path.join(self.root, name)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p, ignore_errors=True)
            else:
                try:
                    os.unlink(p)
                except OSError:
                    pass


def confine_path(p):
    """Keep a fuzzed path (str or bytes) inside the current directory: no leading
    slash, no parent component. Other bytes (NUL, invalid UTF-8) stay."""
    if isinstance(p, str):
        raw, back = p.encode("utf-8", "surrogatepass"), lambda b: b.decode("utf-8", "surrogatepass")
    elif isinstance(p, bytes):
        raw, back = p, lambda b: b
    else:
        return p
    # A component that reads ".." up to a NUL byte is a parent component to anything
    # that stops at the NUL, so it goes too.
    # "~" is only a character here, but keep it off the front anyway (before the check of
    # parent components: "~~.." loses its "~"s).
    parts = raw.lstrip(b"/").split(b"/")
    parts[0] = parts[0].lstrip(b"~")
    parts = [c for c in parts if c.split(b"\x00")[0] not in (b"..", b"")]
    out = b"/".join(parts)
    # The result must name something below the current directory, whatever the bytes.
    here = os.getcwd().encode()
    full = os.path.realpath(os.path.join(here, out.split(b"\x00")[0]))
    if not (full == here or full.startswith(here + b"/")):
        raise FuzzFault(f"confine_path let a path out: {p!r}")
    return back(out)


# ------------------------------------------------------- behaviour features

# The native module carries no coverage counters of its own. As a stand-in, each
# target reports a class of what the engine answered (an error's kind and opening
# words, a result's first bytes with digits folded); a new class counts as new
# coverage, so the fuzzer keeps inputs that make the engine behave differently.
_FEATURES = [atheris._reserve_counter() for _ in range(4096)]


def feature(*parts):
    text = "\x1f".join(re.sub(r"\d+", "#", str(p)[:48]) for p in parts)
    atheris._trace_branch(_FEATURES[zlib.crc32(text.encode("utf-8", "replace")) % len(_FEATURES)])


# ------------------------------------------------------------------ driver

def main(one_input, setup=None):
    argv = list(sys.argv)
    atheris.Setup(argv, one_input)
    if setup is not None:
        setup()
    atheris.Fuzz()
