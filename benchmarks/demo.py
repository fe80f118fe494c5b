"""Shows both engines doing their job on small data, timed next to plain Python."""
import datetime
import decimal
import timeit
import uuid

from dravik import _velarin as v


def per_call(fn, number=20000):
    """Best-of-five time of one call, in microseconds."""
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def show(title, native, python, note=""):
    fast, slow = per_call(native), per_call(python)
    print(f"  {title:<38} native {fast:8.3f} us   python {slow:8.3f} us   x{slow / fast:5.1f} {note}")


def demo_module():
    print(f"dravik._velarin: {v.__doc__}")
    print(f"  type codes: {', '.join(f'{k}={getattr(v.TypeCode, k)}' for k in vars(v.TypeCode) if k.isupper())}")
    text = "urn:uuid:{12345678-9ABC-DEF0-1234-56789ABCDEF0}"
    print(f"  uuid_from_string({text!r}) -> {v.uuid_from_string(text)!r}")
    show("uuid_from_string vs uuid.UUID", lambda: v.uuid_from_string(text), lambda: uuid.UUID(text))
    for code, raw, python in [
        (v.TypeCode.DATETIME, "2024-05-06T07:08:09", datetime.datetime.fromisoformat),
        (v.TypeCode.DECIMAL, "12.50", decimal.Decimal),
        (v.TypeCode.INT, "42", int),
    ]:
        name = next(k for k in vars(v.TypeCode) if getattr(v.TypeCode, k) == code)
        print(f"  convert(TypeCode.{name}, {raw!r}) -> {v.convert(code, raw)!r}")
        show(f"convert {name} vs {python.__qualname__}", lambda: v.convert(code, raw), lambda: python(raw))


if __name__ == "__main__":
    demo_module()
