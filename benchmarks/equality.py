"""Type-strict comparison of decoded values, used to check every contender's output."""

from __future__ import annotations

from typing import Any


def same(a: Any, b: Any) -> tuple[bool, str]:
    """True when a and b are equal and every value has the same type on both sides.

    Plain == would let 1, 1.0 and True stand for each other; a decoder that confuses them is
    wrong. repr equality settles the common case at C speed (all parsers keep key order); the
    walk runs only when it differs, to tell a real mismatch from a different key order.
    """
    try:
        if type(a) is type(b) and repr(a) == repr(b):
            return True, ""
    except (RecursionError, ValueError):
        pass
    return _walk(a, b, "$")


def _walk(a: Any, b: Any, path: str) -> tuple[bool, str]:
    if type(a) is not type(b):
        return False, f"{path}: {type(a).__name__} != {type(b).__name__}"
    if isinstance(a, dict):
        if a.keys() != b.keys():
            extra = sorted(map(str, a.keys() ^ b.keys()))[:3]
            return False, f"{path}: keys differ ({', '.join(extra)})"
        for key, value in a.items():
            ok, note = _walk(value, b[key], f"{path}.{key}")
            if not ok:
                return ok, note
        return True, ""
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return False, f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            ok, note = _walk(x, y, f"{path}[{i}]")
            if not ok:
                return ok, note
        return True, ""
    if a != b:
        return False, f"{path}: {a!r:.40} != {b!r:.40}"
    return True, ""
