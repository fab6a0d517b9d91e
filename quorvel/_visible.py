"""Text from the model, a tool or a server made safe to show on a terminal.

Every character that a terminal would act on, or that would hide or reorder what is shown,
is written as a visible escape instead: control characters and escape sequences (`\\r`,
`\\x1b`, `\\x9b`), bidi controls (`\\u202e`), zero-width and other format characters, line
separators, blank-looking fillers, tag and variation characters that can carry hidden text,
unassigned code points and lone surrogates. Everything else is shown as it is.
"""

from __future__ import annotations

import unicodedata

__all__ = ["visible", "tokens", "wrap", "numbered"]

_NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}
# Code points that print as nothing, or as blank space, without being a format character.
_BLANK = {0x115F, 0x1160, 0x3164, 0xFFA0, 0x180E, 0x2800}
_HIDDEN_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"}


def _hidden(ch: str) -> bool:
    code = ord(ch)
    if 0x20 <= code < 0x7F:
        return False
    if code in _BLANK or 0xE0100 <= code <= 0xE01EF:  # variation selectors supplement
        return True
    return unicodedata.category(ch) in _HIDDEN_CATEGORIES


def _escape(ch: str) -> str:
    named = _NAMED.get(ch)
    if named:
        return named
    code = ord(ch)
    if code <= 0xFF:
        return f"\\x{code:02x}"
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def tokens(text: str, keep: str = "") -> list[str]:
    """`text` as the pieces shown for it: each character, or its escape when it is hidden.
    Characters in `keep` (a line feed, a tab) stay as they are."""
    return [_escape(ch) if ch not in keep and _hidden(ch) else ch for ch in text]


def visible(text: str, keep: str = "") -> str:
    """`text` with every hidden character escaped (see the module's text)."""
    if text.isascii() and text.isprintable() and not keep:
        return text
    return "".join(tokens(text, keep))


def _width(piece: str) -> int:
    if len(piece) != 1:
        return len(piece)  # an escape: ASCII
    if unicodedata.combining(piece):
        return 0
    return 2 if unicodedata.east_asian_width(piece) in ("W", "F") else 1


def wrap(line: str, width: int) -> list[str]:
    """One line of text (no line feed), escaped and wrapped at `width` columns.
    An escape is never split; nothing is cut."""
    width = max(width, 8)
    rows: list[str] = []
    row: list[str] = []
    used = 0
    for piece in tokens(line):
        w = _width(piece)
        if row and used + w > width:
            rows.append("".join(row))
            row, used = [], 0
        row.append(piece)
        used += w
    rows.append("".join(row))
    return rows


def numbered(text: str, width: int, indent: str = "  ") -> list[str]:
    """A command or other text to confirm, shown whole: one numbered row per line of the
    text, and unnumbered rows for what wrapping carries over."""
    lines = text.split("\n")
    digits = len(str(len(lines)))
    rows: list[str] = []
    for n, line in enumerate(lines, start=1):
        head = f"{indent}{n:>{digits}}| "
        cont = f"{indent}{'':>{digits}}| "
        for k, part in enumerate(wrap(line, width - len(head))):
            rows.append((head if k == 0 else cont) + part)
    return rows
