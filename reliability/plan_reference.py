"""A plain-Python reference of the validation and hydration rules: what FieldPlan.execute and
RowPlan.execute must answer for any plan and input (a value, FALLBACK for None, or the exception
they must raise). The fuzzers and the tests compare the native plans against it."""
import datetime as dt
import json
import math
import re
import uuid
from decimal import Decimal

from dravik._velarin import ColumnFlags, ContainerKind, FieldFlags, TypeCode

FALLBACK = "<fallback>"
WHITESPACE = " \t\n\x0b\x0c\r"

# Type codes, container kinds and flag bits as the module numbers them (the module's own tests
# check the numbers).
(PASSTHROUGH, STR, INT, FLOAT, BOOL, DATE, DATETIME, TIME, DECIMAL, UUID, JSON, BYTES, DURATION, CHOICE, ENUM,
 NESTED, UNSUPPORTED) = (getattr(TypeCode, name) for name in (
    "PASSTHROUGH STR INT FLOAT BOOL DATE DATETIME TIME DECIMAL UUID JSON BYTES DURATION CHOICE ENUM NESTED "
    "UNSUPPORTED").split())
NONE, LIST, SET, TUPLE, DICT = ContainerKind.NONE, ContainerKind.LIST, ContainerKind.SET, ContainerKind.TUPLE, \
    ContainerKind.DICT
REQUIRED, ALLOW_NULL, HAS_DEFAULT, READ_ONLY, TRIM, ALLOW_BLANK = (getattr(FieldFlags, name) for name in (
    "REQUIRED ALLOW_NULL HAS_DEFAULT READ_ONLY TRIM ALLOW_BLANK").split())
FK_WRAP = ColumnFlags.FK_WRAP

TEMPORAL = {DATE: dt.date, DATETIME: dt.datetime, TIME: dt.time}
CANONICAL_UUID = re.compile(
    r"(urn:uuid:)?(\{)?([0-9a-fA-F]{32}|[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12})(?(2)\})\Z")


class Decline(Exception):
    """Raised inside the reference where the native path falls back."""


# ---------------------------------------------------------------------------------------------
# Coercion of single values and container elements.

def ref_str(v, flags):
    if type(v) is not str:
        return FALLBACK
    if flags & TRIM:
        if not v.isascii() or (v and (v[0] in WHITESPACE or v[-1] in WHITESPACE)):
            return FALLBACK
    if not v and not flags & ALLOW_BLANK:
        return FALLBACK
    return v


def ref_scalar(code, v):
    """INT, FLOAT, BOOL, the temporal codes and UUID, as values and as elements."""
    t = type(v)
    if code == INT:
        if t is int:
            return v
        if t is float:
            return int(v) if math.isfinite(v) and v == math.floor(v) else FALLBACK
        if t is str:
            try:
                return int(v)
            except ValueError:
                return FALLBACK
        return FALLBACK
    if code == FLOAT:
        if t is float:
            return v if math.isfinite(v) else FALLBACK
        if t in (int, str):
            try:
                f = float(v)
            except (ValueError, OverflowError):
                return FALLBACK
            return f if math.isfinite(f) else FALLBACK
        return FALLBACK
    if code == BOOL:
        return v if t is bool else FALLBACK
    if code in TEMPORAL:
        target = TEMPORAL[code]
        if t is target:
            return v
        if t is not str:
            return FALLBACK
        try:
            parsed = target.fromisoformat(v)
        except ValueError:
            return FALLBACK
        return parsed if type(parsed) is target else FALLBACK
    if code == UUID:
        if t is uuid.UUID:
            return v
        if t is str and CANONICAL_UUID.match(v):
            return uuid.UUID(v)
        return FALLBACK
    return FALLBACK


def ref_value(code, v):
    """Coercion of a field's value for the codes that need nothing but the value itself."""
    t = type(v)
    if code == STR:
        return ref_str(v, 0)
    if code == DECIMAL:
        if t is Decimal:
            return v
        if t not in (str, int):
            return FALLBACK
        try:
            d = Decimal(v)
        except ArithmeticError:
            return FALLBACK
        return d if d.is_finite() else FALLBACK
    if code == BYTES:
        return v if t is bytes else bytes(v) if t is bytearray else FALLBACK
    if code == DURATION:
        if t is dt.timedelta:
            return v
        if t is int or (t is float and math.isfinite(v)):
            try:
                return dt.timedelta(seconds=v)
            except OverflowError:
                return FALLBACK
        return FALLBACK
    if code == CHOICE:
        return v
    return ref_scalar(code, v)


def ref_element(code, v):
    if code == PASSTHROUGH:
        return v
    if code == STR:
        return ref_str(v, 0)
    return ref_scalar(code, v)


# ---------------------------------------------------------------------------------------------
# Field plans.

class RefField:
    def __init__(self, name, code, container, flags, default_value, min_value, max_value, min_length,
                 max_length, multiple_of=None, choices=None, enum_cls=None, enum_by_value=None,
                 enum_by_name=None, min_items=-1, max_items=-1, max_digits=-1, decimal_places=-1,
                 pattern=None, nested_plan=None, max_keys=-1):
        self.__dict__.update(locals())
        del self.__dict__["self"]
        self.code, self.container, self.flags = code & 255, container & 255, flags & 255


class RefFieldPlan:
    """Takes the same `add` arguments as FieldPlan; `nested_plan` is another RefFieldPlan."""

    def __init__(self):
        self.fields = []

    def add(self, *args, **kwargs):
        self.fields.append(RefField(*args, **kwargs))

    def execute(self, payload):
        try:
            return validate_payload(self, payload)
        except Decline:
            return FALLBACK


def _check(value):
    if value is FALLBACK:
        raise Decline
    return value


def validate_payload(plan, payload):
    if type(payload) is not dict:
        raise Decline
    result = {}
    for f in plan.fields:
        try:
            value = payload[f.name]
        except KeyError:
            if f.flags & HAS_DEFAULT:
                result[f.name] = f.default_value
            elif f.flags & REQUIRED:
                raise Decline
            elif f.flags & ALLOW_NULL:
                result[f.name] = None
            continue
        if value is None:
            if not f.flags & ALLOW_NULL:
                raise Decline
            result[f.name] = None
            continue
        value = _coerce_container(f, value) if f.container != NONE else _coerce_value(f, value)
        _check_constraints(f, value)
        result[f.name] = value
    return result


def _nested(f, value):
    if type(value) is not dict or f.nested_plan is None:
        raise Decline
    return validate_payload(f.nested_plan, value)


def _coerce_value(f, v):
    if f.code == STR:
        return _check(ref_str(v, f.flags))
    if f.code == ENUM:
        if f.enum_cls is None or f.enum_by_value is None or f.enum_by_name is None:
            raise Decline
        if isinstance(v, f.enum_cls):
            return v
        try:
            if v in f.enum_by_value:
                return f.enum_by_value[v]
            if type(v) is str and v in f.enum_by_name:
                return f.enum_by_name[v]
        except Exception:
            pass
        raise Decline
    if f.code == NESTED:
        return _nested(f, v)
    if f.code in (PASSTHROUGH, JSON) or f.code not in (STR, INT, FLOAT, BOOL, DATE, DATETIME, TIME, DECIMAL,
                                                       UUID, BYTES, DURATION, CHOICE):
        raise Decline
    return _check(ref_value(f.code, v))


def _coerce_element(f, v):
    if f.code == NESTED:
        return _nested(f, v)
    if f.code not in (PASSTHROUGH, STR, INT, FLOAT, BOOL, DATE, DATETIME, TIME, UUID):
        raise Decline
    return _check(ref_element(f.code, v))


def _coerce_container(f, v):
    if f.container == DICT:
        if type(v) is not dict or (f.max_keys >= 0 and len(v) > f.max_keys):
            raise Decline
        result = {}
        for key, item in v.items():
            if type(key) is not str:
                raise Decline
            result[key] = _coerce_element(f, item)
        return result
    if type(v) not in (list, tuple):
        raise Decline
    items = [_coerce_element(f, item) for item in v]
    if f.container == LIST:
        return items
    if f.container == TUPLE:
        return tuple(items)
    if f.container == SET:
        try:
            return set(items)
        except TypeError:
            raise Decline from None
    raise Decline


def _check_bounds(f, value):
    if f.min_value is not None and value < f.min_value:
        raise Decline
    if f.max_value is not None and value > f.max_value:
        raise Decline


def _check_length(f, length):
    if (f.min_length >= 0 and length < f.min_length) or (f.max_length >= 0 and length > f.max_length):
        raise Decline


def _check_constraints(f, value):
    if f.container in (LIST, SET, TUPLE):
        if f.min_items >= 0 or f.max_items >= 0:
            size = len(value)
            if (f.min_items >= 0 and size < f.min_items) or (f.max_items >= 0 and size > f.max_items):
                raise Decline
        return
    if f.container != NONE:
        return
    if f.code == STR:
        _check_length(f, len(value))
        if f.pattern is not None:
            try:
                found = f.pattern.search(value)
            except Exception:
                raise Decline from None
            if found is None:
                raise Decline
    elif f.code in (INT, FLOAT):
        _check_bounds(f, value)
        if f.multiple_of is not None:
            try:
                remainder = value % f.multiple_of
            except Exception:
                raise Decline from None
            if remainder:
                raise Decline
    elif f.code == DECIMAL:
        _check_bounds(f, value)
        _check_digits(f, value)
    elif f.code == BYTES:
        _check_length(f, len(value))
    elif f.code == CHOICE:
        if type(f.choices) not in (set, frozenset):
            raise Decline
        try:
            member = value in f.choices
        except Exception:
            raise Decline from None
        if not member:
            raise Decline


def _check_digits(f, value):
    if f.max_digits < 0 and f.decimal_places < 0:
        return
    parts = value.as_tuple()
    if not isinstance(parts, tuple) or len(parts) != 3:
        raise Decline
    digits, exponent = parts[1], parts[2]
    if f.max_digits >= 0:
        if not isinstance(digits, tuple) or len(digits) > f.max_digits:
            raise Decline
    if f.decimal_places >= 0:
        if not isinstance(exponent, int) or not -2**63 <= exponent < 2**63:
            raise Decline
        if (-exponent if exponent < 0 else 0) > f.decimal_places:
            raise Decline


# ---------------------------------------------------------------------------------------------
# Row plans.

def _blank(raw):
    """1 for blank text, 0 for other ASCII text, -1 for text with non-ASCII characters."""
    if not raw.isascii():
        return -1
    return 1 if raw.strip(WHITESPACE) == "" else 0


def ref_row_value(code, raw):
    """The row conversion of one non-None cell, or FALLBACK when it is not handled."""
    if code in (STR, INT, FLOAT, BYTES):
        return raw
    if code == BOOL:
        try:
            return bool(raw)
        except Exception:
            return FALLBACK
    if code in TEMPORAL:
        target = TEMPORAL[code]
        if isinstance(raw, target) or type(raw) is not str:
            return raw
        blank = _blank(raw)
        if blank:
            return FALLBACK if blank < 0 else None
        try:
            return target.fromisoformat(raw)
        except Exception:
            return FALLBACK
    if code == DECIMAL:
        if type(raw) is str:
            blank = _blank(raw)
            if blank:
                return FALLBACK if blank < 0 else None
        try:
            return Decimal(str(raw))
        except Exception:
            return FALLBACK
    if code == UUID:
        if type(raw) is uuid.UUID:
            return raw
        if type(raw) is not str:
            return FALLBACK
        blank = _blank(raw)
        if blank:
            return FALLBACK if blank < 0 else None
        try:
            return uuid.UUID(raw)
        except Exception:
            return FALLBACK
    if code == JSON:
        if not isinstance(raw, (str, bytes)):
            return raw
        try:
            return json.loads(raw)
        except Exception:
            return raw
    return FALLBACK


_MISSING = object()


def hydrate_rows(model_cls, related_not_loaded, model_name, columns, rows):
    """columns: (key, attr, code, flags) tuples. A list of instances, or FALLBACK."""
    if type(rows) is not list:
        return FALLBACK
    model_new = model_cls.__new__  # fetched once, as set_model does
    result = []
    for row in rows:
        if not isinstance(row, dict):
            return FALLBACK
        instance = model_new(model_cls)
        if isinstance(instance, type):
            raise TypeError(f"{model_cls.__qualname__}.__new__ returned a class, not an instance")
        attributes = object.__getattribute__(instance, "__dict__")
        snapshot = {}
        for key, attr, code, flags in columns:
            try:
                value = dict.get(row, key, _MISSING)
            except Exception:
                return FALLBACK
            if value is _MISSING:
                return FALLBACK
            if value is not None:
                value = ref_row_value(code & 255, value)
                if value is FALLBACK:
                    return FALLBACK
                if flags & FK_WRAP:
                    try:
                        value = related_not_loaded(value, field_name=attr, owner_model_name=model_name)
                    except Exception:
                        return FALLBACK
            try:
                attributes[attr] = value
                snapshot[attr] = value
            except Exception:
                return FALLBACK
        try:
            instance._original_values = snapshot
        except Exception:
            return FALLBACK
        result.append(instance)
    return result
