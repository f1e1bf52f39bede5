"""Byte strings typed on a command line: backslash escapes become bytes."""

from __future__ import annotations

_SIMPLE = {"n": 0x0A, "r": 0x0D, "t": 0x09, "0": 0x00, "a": 0x07, "b": 0x08,
           "f": 0x0C, "v": 0x0B, "e": 0x1B, "\\": 0x5C}


def parse_escapes(text: str) -> bytes:
    """Encodes text as UTF-8, turning the escapes \\n \\r \\t \\0 \\a \\b \\f \\v \\e
    \\\\ and \\xHH (two hexadecimal digits, any byte) into the bytes they name.

    Raises ValueError for any other escape and for a backslash at the end, so that a
    mistyped command is never sent to a device."""
    out = bytearray()
    i = 0
    while i < len(text):
        ch = text[i]
        if ch != "\\":
            out += ch.encode("utf-8")
            i += 1
            continue
        if i + 1 == len(text):
            raise ValueError(f"{text!r} ends with a lone backslash (write \\\\ for one)")
        code = text[i + 1]
        if code in _SIMPLE:
            out.append(_SIMPLE[code])
            i += 2
        elif code == "x":
            digits = text[i + 2:i + 4]
            if len(digits) != 2 or any(c not in "0123456789abcdefABCDEF" for c in digits):
                raise ValueError(f"\\x must be followed by two hexadecimal digits in {text!r}")
            out.append(int(digits, 16))
            i += 4
        else:
            raise ValueError(f"unknown escape \\{code} in {text!r} "
                             "(known: \\n \\r \\t \\0 \\a \\b \\f \\v \\e \\\\ \\xHH)")
    return bytes(out)
