"""A plain-Python reference of what dumps writes, used as the fuzzers' oracle: the JSON value
that decoding our output must give, or the exception type our encoder must raise."""
try:
    import ctypes
except ImportError:  # an interpreter built without it (the musl CPython of the wheel's suite)
    ctypes = None
import datetime
import decimal
import math
import types
import uuid

MAX_DEPTH = 1024


def float_text(x):
    """The encoder's float text: the shortest round-trip digits that repr shows, in fixed
    notation for decimal exponents from -5 to 21, otherwise d.ddde[-]x with no plus sign or
    leading zeros."""
    if not math.isfinite(x):
        raise ValueError("Out of range float values are not JSON compliant")
    r = repr(x)
    sign = ""
    if r[0] == "-":
        sign, r = "-", r[1:]
    mantissa, _, exponent = r.partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    point = len(whole) + int(exponent or 0)  # the value is 0.<digits> times ten to this power
    stripped = digits.lstrip("0")
    if not stripped:
        return sign + "0.0"
    point -= len(digits) - len(stripped)
    digits = stripped.rstrip("0")
    if -5 <= point <= 21:
        if point <= 0:
            return sign + "0." + "0" * -point + digits
        if point >= len(digits):
            return sign + digits + "0" * (point - len(digits)) + ".0"
        return sign + digits[:point] + "." + digits[point:]
    tail = "." + digits[1:] if len(digits) > 1 else ""
    return f"{sign}{digits[0]}{tail}e{point - 1}"


def _key_text(key):
    if isinstance(key, str):
        text = str.__str__(key)
        text.encode("utf-8")  # a lone surrogate raises UnicodeEncodeError, as in the encoder
        return text
    if key is True:
        return "true"
    if key is False:
        return "false"
    if key is None:
        return "null"
    if isinstance(key, int):
        return int.__repr__(key)
    if isinstance(key, float):
        return float_text(float.__float__(key))
    raise TypeError(f"keys must be str, int, float, bool or None, not {type(key).__name__}")


def standard_text(value):
    """What `standard_default` returns: the value's own `isoformat()` or `str()`."""
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (uuid.UUID, decimal.Decimal)):
        return str(value)
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def expected_value(obj, hook=None, depth=0):
    """The decoded form of `dumps(obj, default=hook)`, or the exception that call raises."""
    kind = type(obj)
    if kind is str or isinstance(obj, str):
        text = str.__str__(obj)
        text.encode("utf-8")
        return text
    if obj is None or obj is True or obj is False:
        return obj
    if isinstance(obj, int):
        return int(int.__repr__(obj))
    if isinstance(obj, float):
        value = float.__float__(obj)
        float_text(value)
        return value
    if isinstance(obj, (dict, list, tuple)):
        if depth >= MAX_DEPTH:
            raise ValueError("Maximum JSON nesting depth exceeded")
        if isinstance(obj, dict):
            result = {}
            for key, value in dict.items(obj):
                text = _key_text(key)  # the key is written before its value
                result[text] = expected_value(value, hook, depth + 1)
            return result
        items = list.__iter__(obj) if isinstance(obj, list) else tuple.__iter__(obj)
        return [expected_value(item, hook, depth + 1) for item in items]
    if hook is None:
        raise TypeError(f"Object of type {kind.__name__} is not JSON serializable")
    # A hook result is written by a fresh pass without the hook.
    return expected_value(hook(obj), None, 0)


ABSENT = object()

# The kind of member that `__slots__` makes (`Py_T_OBJECT_EX`: an unset one raises AttributeError)
# and the flag of an offset relative to the base's layout (`Py_RELATIVE_OFFSET`).
SLOTS_MEMBER = 16
RELATIVE_OFFSET = 8


def member_definition(descriptor):
    """The type code and flags of a member descriptor's `PyMemberDef`, which Python does not show:
    the descriptor's last field points to it; the code is its second field, the flags its fourth.
    Without ctypes, a member is taken as `__slots__` made it when its class is a heap type that
    names it in `__slots__`, and as another kind otherwise."""
    if ctypes is None:
        return slots_made(descriptor), 0
    address = id(descriptor) + type(descriptor).__basicsize__ - ctypes.sizeof(ctypes.c_void_p)
    definition = ctypes.c_void_p.from_address(address).value
    code = ctypes.c_int.from_address(definition + ctypes.sizeof(ctypes.c_void_p)).value
    flags = ctypes.c_int.from_address(definition + 2 * ctypes.sizeof(ctypes.c_void_p)
                                      + ctypes.sizeof(ctypes.c_ssize_t)).value
    return code, flags


def slots_made(descriptor):
    """SLOTS_MEMBER when `descriptor` is a member that a heap type's `__slots__` made, else 0."""
    owner = descriptor.__objclass__
    slots = owner.__dict__.get("__slots__", ())
    names = (slots,) if isinstance(slots, str) else tuple(slots)
    is_heap_type = owner.__flags__ & (1 << 9)
    return SLOTS_MEMBER if is_heap_type and descriptor.__name__ in names else 0


def held_attribute(obj, attr):
    """`attr` as `obj` holds it, or ABSENT: the value of a `__slots__` member of its class, or the
    entry of its attribute dict whose key has that text. Runs no property or other descriptor. A
    member of another kind in the class's layout raises the TypeError that `ObjectPlan.add` raises."""
    for base in type(obj).__mro__:
        if attr in base.__dict__:
            found = base.__dict__[attr]
            if type(found) is types.MemberDescriptorType and isinstance(obj, found.__objclass__):
                code, flags = member_definition(found)
                if code != SLOTS_MEMBER or flags & RELATIVE_OFFSET:
                    raise TypeError(f"ObjectPlan reads only members as __slots__ makes them, not "
                                    f"{found.__objclass__.__name__}.{attr}")
                try:
                    return found.__get__(obj)
                except AttributeError:
                    return ABSENT
            break
    try:
        attributes = object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return ABSENT
    for key, value in dict.items(attributes):
        if isinstance(key, str) and str.__eq__(key, attr):
            return value
    return ABSENT


def expand(obj, plans):
    """`obj` with every instance whose exact class has a plan replaced by what the plan writes:
    the dict of its fields, or the value of a wrapper's attribute; an instance lacking one of the
    attributes is taken as if its class had no plan (a named tuple stays an array of its items).
    `plans` maps a class to `(value_attr, [(attr, key), ...])`.
    `dumps(expand(obj, plans), default=d)` is what `Encoder(..., d).dumps(obj)` writes."""
    plan = plans.get(type(obj))
    if plan is not None:
        value_attr, fields = plan
        if value_attr is not None:
            value = held_attribute(obj, value_attr)
            if value is not ABSENT:
                return expand(value, plans)
        else:
            values = [held_attribute(obj, attr) for attr, _ in fields]
            if not any(value is ABSENT for value in values):
                return {key: expand(value, plans) for (_, key), value in zip(fields, values)}
    if isinstance(obj, dict):
        return {key: expand(value, plans) for key, value in dict.items(obj)}
    if isinstance(obj, list):
        return [expand(item, plans) for item in list.__iter__(obj)]
    if isinstance(obj, tuple):
        return [expand(item, plans) for item in tuple.__iter__(obj)]
    return obj
