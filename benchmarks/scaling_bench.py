"""Scaling workloads: each plan against its peer as the work grows (wider bodies, wider rows,
longer pages), timed as every workload is, with the collector on.

Each workload is one size of one sweep; its `scale` says which, and how many items (fields,
lines, cells, rows) its call handles, so that the report gives the cost per item against the size
for ours and the peer. Every contender does the same work and its answer is checked. What a rule
costs that the peer cannot express natively is left out of both sides, or measured beside it as a
reference contender.
"""

# No `from __future__ import annotations`: msgspec reads the annotations of the Structs below.
import json
import sys
import tempfile
import tracemalloc
from pathlib import Path
from typing import Any, Callable

from . import hydration_bench as hb
from . import request_bench as rb
from . import validation_bench as vb
from .equality import same
from .harness import (ERROR, OK, OURS, PEER, Contender, Scale, Target, Workload, beside, call,
                      check, failed, finish, optional)

FIELDS = (1, 5, 10, 20, 40, 80)
LINES = (10, 100, 1920)          # the last about 100 KB
ATTRIBUTES = (4, 16, 64)
INSTANCES = (20, 1000, 5000)
COLUMNS = (4, 16, 64)
COLUMN_ROWS = 20
ROWS = (20, 1000, 5000)
MEMORY_ROWS = 5000
# Calls per timed sample at least (see Workload.min_calls).
MIN_CALLS = 10

MSGSPEC_DECODER = "msgspec Decoder(Struct)"
MSGSPEC_CONVERT = "msgspec.convert(dict, Struct)"
MSGSPEC_ENCODE = "msgspec encode of Structs"
MSGSPEC_ARRAY = "msgspec.convert array-like"
MSGSPEC_STACK = "msgspec stack"
MSGSPEC_STACK_RULE = "msgspec stack, digit rule in __post_init__"
OURS_STACK_RULE = "dravik, digit rule"


def _names(count: int) -> list[str]:
    # Interned, as the names of a class body are.
    return [sys.intern(f"field{i:02d}") for i in range(count)]


def _value(i: int, row: int = 0) -> Any:
    """Alternately an int and a short text: the plain fields of a form or a table."""
    return row * 1009 + i * 7919 if i % 2 == 0 else f"text-{row}-{i}"


def _plain(result: Any, msgspec: Any) -> Any:
    if msgspec is None:
        return result
    return vb.plain(result, msgspec.Struct, msgspec.structs.asdict)


def _verifier(expected: Any, msgspec: Any) -> Callable[[Any], tuple[bool, str]]:
    def verify(result: Any) -> tuple[bool, str]:
        if result is None:
            return False, "declined valid input (returned None)"
        return same(_plain(result, msgspec), expected)
    return verify


# --- FieldPlan: plain fields, in plan order and reversed -----------------------------------------

def _flat_plan(velarin: Any, names: list[str]) -> Any:
    tc, ck, req = velarin.TypeCode, velarin.ContainerKind, velarin.FieldFlags.REQUIRED
    plan = velarin.FieldPlan()
    for i, name in enumerate(names):
        plan.add(name, tc.INT if i % 2 == 0 else tc.STR, ck.NONE, req, None, None, None, -1, -1)
    return plan


def _field_workloads(velarin: Any, why: str | None, msgspec: Any, ms_why: str | None,
                     loads: Any) -> list[Workload]:
    result = []
    for count in FIELDS:
        names = _names(count)
        payload = {name: _value(i) for i, name in enumerate(names)}
        struct = (msgspec.defstruct(f"Flat{count}", [(n, int if i % 2 == 0 else str)
                                                    for i, n in enumerate(names)])
                  if msgspec else None)
        plan = error = None
        try:
            plan = _flat_plan(velarin, names) if velarin else None
        except Exception as exc:
            error = exc
        verify = _verifier(payload, msgspec)

        def ours(name: str, fn: Callable[[], Any] | None, *args: Any) -> Contender:
            if error is not None:
                return failed(name, OURS, error)
            return call(name, OURS, fn, *args, missing=why)

        for variant, order in (("plan order", names), ("reversed", names[::-1])):
            body = json.dumps({n: payload[n] for n in order}, separators=(",", ":")).encode()
            decode = msgspec.json.Decoder(struct).decode if msgspec else None
            targets = [Target(f"execute_json {count} fields, {variant} <= "
                              f"{1.15 if count == 1 else 1.0}x msgspec", "FieldPlan.execute_json",
                              (MSGSPEC_DECODER,), 1.15 if count == 1 else 1.0)]
            result.append(Workload(
                "scaling: execute_json", f"{count} fields, {variant} ({len(body)} B)",
                [ours("FieldPlan.execute_json", plan.execute_json if plan else None, body),
                 call(MSGSPEC_DECODER, PEER, decode, body, missing=ms_why)],
                verify, targets,
                scale=Scale("execute_json: plain fields", variant, count, count, "field",
                            "FieldPlan.execute_json", MSGSPEC_DECODER)))

        # The dict that loads makes of the body, in plan order.
        body = json.dumps(payload, separators=(",", ":")).encode()
        loaded = loads(body) if loads else payload
        convert = msgspec.convert if msgspec else None
        result.append(Workload(
            "scaling: execute", f"{count} fields, dict from loads",
            [ours("FieldPlan.execute", plan.execute if plan else None, loaded),
             call(MSGSPEC_CONVERT, PEER, (lambda d, s=struct: convert(d, s)) if convert else None,
                  loaded, missing=ms_why)],
            verify, [Target(f"execute {count} fields <= 1.0x msgspec.convert", "FieldPlan.execute",
                            (MSGSPEC_CONVERT,), 1.0)],
            scale=Scale("execute: dict from loads", "", count, count, "field",
                        "FieldPlan.execute", MSGSPEC_CONVERT)))
    return result


# --- FieldPlan: the nested order, longer and longer ----------------------------------------------

def _order_plan(velarin: Any) -> Any:
    """The order of the validation group, its lines without a most (msgspec's Struct below has
    none either)."""
    tc, ck, req = velarin.TypeCode, velarin.ContainerKind, velarin.FieldFlags.REQUIRED
    FieldPlan = velarin.FieldPlan
    customer = FieldPlan()
    customer.add("name", tc.STR, ck.NONE, req, None, None, None, 1, 100)
    customer.add("email", tc.STR, ck.NONE, req, None, None, None, *vb.EMAIL_LEN, pattern=vb.EMAIL_RE)
    customer.add("country", tc.STR, ck.NONE, req, None, None, None, 2, 2)
    line = FieldPlan()
    line.add("sku", tc.STR, ck.NONE, req, None, None, None, 1, 32)
    line.add("quantity", tc.INT, ck.NONE, req, None, *vb.QUANTITY, -1, -1)
    line.add("unit_price", tc.FLOAT, ck.NONE, req, None, *vb.PRICE, -1, -1)
    order = FieldPlan()
    order.add("order_id", tc.INT, ck.NONE, req, None, 1, None, -1, -1)
    order.add("placed_at", tc.DATETIME, ck.NONE, req, None, None, None, -1, -1)
    order.add("customer", tc.NESTED, ck.NONE, req, None, None, None, -1, -1, nested_plan=customer)
    order.add("lines", tc.NESTED, ck.LIST, req, None, None, None, -1, -1, min_items=1,
              nested_plan=line)
    return order


def _order_decoder(msgspec: Any) -> Any:
    from datetime import datetime
    from typing import Annotated
    Meta = msgspec.Meta

    def text(lo: int, hi: int, pattern: str | None = None) -> Any:
        return Annotated[str, Meta(min_length=lo, max_length=hi, pattern=pattern)]

    class Customer(msgspec.Struct):
        name: text(1, 100)
        email: text(*vb.EMAIL_LEN, vb.EMAIL)
        country: text(2, 2)

    class Line(msgspec.Struct):
        sku: text(1, 32)
        quantity: Annotated[int, Meta(ge=vb.QUANTITY[0], le=vb.QUANTITY[1])]
        unit_price: Annotated[float, Meta(ge=vb.PRICE[0], le=vb.PRICE[1])]

    class Order(msgspec.Struct):
        order_id: Annotated[int, Meta(ge=1)]
        placed_at: datetime
        customer: Customer
        lines: Annotated[list[Line], Meta(min_length=1)]

    return msgspec.json.Decoder(Order).decode


def _expected_order(payload: dict[str, Any]) -> dict[str, Any]:
    """The hand-written checks of the order, its lines however many."""
    head = vb.python_order({**payload, "lines": payload["lines"][:1]})
    assert head is not None, "the order payload must be valid"
    return {**head, "lines": [vb._python_line(line) for line in payload["lines"]]}


def _order_workloads(velarin: Any, why: str | None, msgspec: Any, ms_why: str | None) -> list[Workload]:
    try:
        plan, error = (_order_plan(velarin) if velarin else None), None
    except Exception as exc:
        plan, error = None, exc
    decode = _order_decoder(msgspec) if msgspec else None
    result = []
    for count in LINES:
        payload = {**vb.ORDER_PAYLOAD,
                   "lines": [{"sku": f"SKU-{i:05d}", "quantity": i % 7 + 1, "unit_price": 9.75 + i % 90}
                             for i in range(count)]}
        body = json.dumps(payload, separators=(",", ":")).encode()
        name = "FieldPlan.execute_json"
        ours = failed(name, OURS, error) if error else call(name, OURS, plan.execute_json if plan
                                                            else None, body, missing=why)
        targets = ([Target(f"execute_json nested order of {len(body) // 1000} KB <= 1.0x msgspec",
                           name, (MSGSPEC_DECODER,), 1.0)] if count == LINES[-1] else [])
        result.append(Workload(
            "scaling: nested order", f"{count} lines ({len(body)} B)",
            [ours, call(MSGSPEC_DECODER, PEER, decode, body, missing=ms_why)],
            _verifier(_expected_order(payload), msgspec), targets,
            scale=Scale("execute_json: nested order", "", count, count, "line", name,
                        MSGSPEC_DECODER)))
    return result


# --- Encoder: attribute dicts keyed by the plan's own names or by equal other str objects --------

def _instances(cls: type, names: list[str], count: int, interned: bool) -> list[Any]:
    """Instances of cls. Interned: the attributes set one by one, so that the dicts' keys are the
    plan's names themselves. Otherwise each dict filled from other str objects of the same text,
    as `obj.__dict__.update(dict(zip(names, row)))` does with the column names of a cursor."""
    other = [f"{name}"[:-1] + name[-1] for name in names]
    out = []
    for row in range(count):
        inst = object.__new__(cls)
        if interned:
            for i, name in enumerate(names):
                setattr(inst, name, _value(i, row))
        else:
            inst.__dict__.update(dict(zip(other, (_value(i, row) for i in range(len(names))))))
        out.append(inst)
    keys = list(vars(out[0]))
    assert all((k is n) == interned for k, n in zip(keys, names)), "the keys are not as intended"
    return out


def _encoder_workloads(json_module: Any, why: str | None, msgspec: Any,
                       ms_why: str | None) -> list[Workload]:
    result = []
    for attributes in ATTRIBUTES:
        names = _names(attributes)
        struct = (msgspec.defstruct(f"Wide{attributes}", [(n, int if i % 2 == 0 else str)
                                                         for i, n in enumerate(names)])
                  if msgspec else None)
        encode = msgspec.json.Encoder().encode if msgspec else None
        for interned in (True, False):
            variant = "interned keys" if interned else "equal other keys"
            # A class per variant: instances of one class share the keys of their dicts.
            cls = type(f"Model{attributes}{'i' if interned else 'o'}", (), {})
            encoder, error = None, None
            if json_module is not None:
                try:
                    plan = json_module.ObjectPlan(cls)
                    for name in names:
                        plan.add(name)
                    encoder = json_module.Encoder([plan])
                except Exception as exc:
                    error = exc
            for count in INSTANCES:
                name = "Encoder.dumps"

                def prepare(cls: type = cls, names: list[str] = names, count: int = count,
                            interned: bool = interned, struct: Any = struct, encoder: Any = encoder,
                            error: Any = error) -> tuple[list[Contender], Any]:
                    instances = _instances(cls, names, count, interned)
                    structs = ([struct(**{n: _value(i, row) for i, n in enumerate(names)})
                                for row in range(count)] if struct else None)
                    expected = json.dumps([{n: _value(i, row) for i, n in enumerate(names)}
                                           for row in range(count)], separators=(",", ":"))

                    def verify(result: Any) -> tuple[bool, str]:
                        if type(result) is not bytes:
                            return False, f"returned {type(result).__name__}, not bytes"
                        return same(json.loads(result), json.loads(expected))

                    ours = (failed(name, OURS, error) if error else
                            call(name, OURS, encoder.dumps if encoder else None, instances,
                                 missing=why))
                    return [ours, call(MSGSPEC_ENCODE, PEER, encode, structs, missing=ms_why)], verify

                targets = ([Target(f"Encoder {attributes} attributes x {count}, {variant} <= 1.0x "
                                   f"msgspec", name, (MSGSPEC_ENCODE,), 1.0)]
                           if count < INSTANCES[-1] else [])
                result.append(Workload(
                    "scaling: Encoder", f"{attributes} attributes x {count}, {variant}", [],
                    None, targets, prepare=prepare,
                    scale=Scale(f"Encoder.dumps: {attributes} attributes", variant, count,
                                count * attributes, "attribute", name, MSGSPEC_ENCODE,
                                peer_shared=True)))
    return result


# --- RowPlan: wider rows, longer pages -----------------------------------------------------------

SNAPSHOT_NOTE = ("ours also builds the _original_values snapshot of every row, which msgspec "
                 "does not make")
WRAPPER_NOTE = (SNAPSHOT_NOTE + ", and calls the foreign-key wrapper (a Python __init__) where "
                "msgspec stores the plain int")


def _row_state(result: Any) -> Any:
    """Rows as tuples of their column values; ours with its snapshot checked against them."""
    if type(result) is not list:
        return result
    out = []
    for inst in result:
        fields = getattr(type(inst), "__struct_fields__", None)
        if fields is not None:
            out.append(tuple(getattr(inst, f) for f in fields))
            continue
        values = dict(vars(inst))
        snapshot = values.pop("_original_values", None)
        if snapshot != values:
            return f"a snapshot differs from its row: {snapshot!r:.80}"
        out.append(tuple(values.values()))
    return out


def _column_workloads(velarin: Any, why: str | None, msgspec: Any, ms_why: str | None) -> list[Workload]:
    result = []
    for count in COLUMNS:
        names = _names(count)
        rows = [tuple(row * 1009 + i for i in range(count)) for row in range(COLUMN_ROWS)]
        plan = error = None
        if velarin is not None:
            try:
                cls = type(f"Row{count}", (), {})
                plan = velarin.RowPlan()
                plan.set_model(cls, hb.RelatedNotLoaded, cls.__name__)
                for name in names:
                    plan.add(name, name, velarin.TypeCode.INT, 0)
            except Exception as exc:
                error = exc
        struct = (msgspec.defstruct(f"Array{count}", [(n, int) for n in names], array_like=True)
                  if msgspec else None)
        convert = msgspec.convert if msgspec else None
        name = "RowPlan.execute_tuples"
        ours = failed(name, OURS, error) if error else call(
            name, OURS, plan.execute_tuples if plan else None, rows, missing=why)

        def verify(result: Any, rows: Any = rows) -> tuple[bool, str]:
            return same(_row_state(result), rows)

        limit = {16: 1.2, 64: 1.25}.get(count)
        targets = ([Target(f"execute_tuples {COLUMN_ROWS} rows x {count} int columns <= {limit}x "
                           f"msgspec array-like", name, (MSGSPEC_ARRAY,), limit)] if limit else [])
        result.append(Workload(
            "scaling: columns", f"{COLUMN_ROWS} rows x {count} int columns",
            [ours, call(MSGSPEC_ARRAY, PEER,
                        (lambda r, k=list[struct]: convert(r, k)) if convert else None, rows,
                        missing=ms_why)],
            verify, targets,
            scale=Scale("execute_tuples: int columns", "", count, count * COLUMN_ROWS, "cell",
                        name, MSGSPEC_ARRAY, SNAPSHOT_NOTE)))
    return result


def _row_workloads(s: "rb._Setup") -> list[Workload]:
    result = []
    convert = s.structs.get("convert_array")
    for count in ROWS:
        name = "RowPlan.execute_tuples"

        def prepare(count: int = count) -> tuple[list[Contender], Any]:
            fetched = rb.fetch_tuples(s.conn, count)
            expected = rb._columns(hb.hydrate_python(rb.fetch_dicts(s.conn, count)))

            def verify(result: Any) -> tuple[bool, str]:
                if result is None:
                    return False, "declined clean rows (returned None)"
                return same(rb._columns(result), expected)

            return [s.ours(name, s.row_plan.execute_tuples if s.row_plan else None, fetched),
                    call(MSGSPEC_ARRAY, PEER, convert, fetched, missing=s.structs_why)], verify

        result.append(Workload(
            "scaling: rows", f"{count} rows x 8 columns, fetched", [], None, [], prepare=prepare,
            scale=Scale("execute_tuples: 8 columns", "", count, count, "row", name,
                        MSGSPEC_ARRAY, WRAPPER_NOTE)))
    return result


def _traced_peak(fn: Callable[[], Any]) -> int:
    """Peak of the memory that Python's allocators hand out while fn runs, beyond what was
    allocated before it; the answer is freed after the figure is read."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = fn()
        peak = tracemalloc.get_traced_memory()[1] - base
        del result
    finally:
        tracemalloc.stop()
    return peak


def _memory_workload(s: "rb._Setup", repeats: int) -> Workload:
    """Peak memory per row of the 8-column rows, as traced by tracemalloc in this process."""
    fetched = rb.fetch_tuples(s.conn, MEMORY_ROWS)
    expected = rb._columns(hb.hydrate_python(rb.fetch_dicts(s.conn, MEMORY_ROWS)))
    name = "RowPlan.execute_tuples"
    convert = s.structs.get("convert_array")
    contenders = [s.ours(name, s.row_plan.execute_tuples if s.row_plan else None, fetched),
                  call(MSGSPEC_ARRAY, PEER, convert, fetched, missing=s.structs_why)]

    def verify(result: Any) -> tuple[bool, str]:
        if result is None:
            return False, "declined clean rows (returned None)"
        return same(rb._columns(result), expected)

    workload = Workload("scaling: memory", f"{MEMORY_ROWS} rows x 8 columns, peak per row",
                        contenders, verify, [
                            Target(f"peak memory per row of {MEMORY_ROWS} rows <= msgspec "
                                   f"array-like's", name, (MSGSPEC_ARRAY,), 1.0)],
                        unit="B",
                        scale=Scale("peak memory per row", "", MEMORY_ROWS, MEMORY_ROWS, "row",
                                    name, MSGSPEC_ARRAY, WRAPPER_NOTE))
    for contender in contenders:
        check(workload, contender)
    for _ in range(max(1, repeats)):
        for contender in contenders:
            if contender.status == OK and contender.produce:
                try:
                    contender.samples.append(float(_traced_peak(contender.produce)))
                except Exception as exc:
                    contender.status, contender.note = ERROR, f"{type(exc).__name__}: {exc}"[:200]
                    contender.samples.clear()
    for contender in contenders:
        if contender.status == OK and not contender.note:
            contender.note = "tracemalloc peak"
    finish(workload)
    return workload


# --- the whole request, longer pages --------------------------------------------------------------

def _request_workloads(s: "rb._Setup") -> list[Workload]:
    """The sign-up form in, a page of rows out, ours against the msgspec stack that answers the
    same bytes. The balance's digit limits, which msgspec expresses only in Python, are left out
    of both; each side with the rule is measured beside them."""
    plain_plan, plain_ms, rule_ms = s.ruleless_plan, s.ruleless_ms, s.ms
    loads, encoder = s.loads, s.outgoing["encoder"]
    convert, encode = s.structs.get("convert"), s.structs.get("encode")
    body = rb._body(vb.USER_PAYLOAD)
    expected_data = vb.python_user(vb.USER_PAYLOAD)
    check_in = rb._incoming_verifier(expected_data, s.ms.get("struct"), s.ms.get("asdict"))
    conn = s.conn

    def ours_stack(plan: Any, count: int) -> Callable[[bytes], Any] | None:
        if plan is None or not callable(encoder) or s.row_plan is None or loads is None:
            return None
        execute_tuples, dumps = s.row_plan.execute_tuples, encoder

        def request(body: bytes) -> Any:
            data = plan.execute_json(body)
            if data is None:
                data = vb.python_user(loads(body))
            return data, dumps(execute_tuples(rb.fetch_tuples(conn, count)))
        return request

    def msgspec_stack(peers: dict[str, Any], count: int) -> Callable[[bytes], Any] | None:
        if not peers or convert is None:
            return None
        decode = peers["user_json"]

        def request(body: bytes) -> Any:
            return decode(body), encode(convert(rb.fetch_dicts(conn, count)))
        return request

    result = []
    for count in ROWS:
        def prepare(count: int = count) -> tuple[list[Contender], Any]:
            expected_page = rb.response_dicts(hb.hydrate_python(rb.fetch_dicts(conn, count)))

            def verify(result: Any) -> tuple[bool, str]:
                data, response = result
                ok, note = check_in(data)
                if not ok:
                    return ok, f"incoming: {note}"
                ok, note = same(json.loads(response), expected_page)
                return ok, "" if ok else f"outgoing: {note}"

            ms_why = s.ms_why or s.structs_why
            contenders = [
                s.ours(rb.OURS_STACK, ours_stack(plain_plan, count), body),
                call(MSGSPEC_STACK, PEER, msgspec_stack(plain_ms, count), body, missing=ms_why),
                beside(s.ours(OURS_STACK_RULE, ours_stack(s.user_plan, count), body)),
                beside(call(MSGSPEC_STACK_RULE, PEER, msgspec_stack(rule_ms, count), body,
                            missing=ms_why)),
            ]
            return contenders, verify

        result.append(Workload(
            "scaling: request", f"form in, page of {count} out", [], None,
            [Target(f"whole request, page of {count} <= 0.9x the msgspec stack", rb.OURS_STACK,
                    (MSGSPEC_STACK,), 0.9)], prepare=prepare,
            scale=Scale("whole request", "", count, count, "row", rb.OURS_STACK, MSGSPEC_STACK,
                        "the balance's digit limits left out of both; each side with them "
                        "beside it")))
    return result


def workloads(directory: Path | None = None) -> list[Workload]:
    """Every timed sweep. The database lives in `directory`, or in a temporary directory that is
    removed when the last workload is gone."""
    velarin, why = optional("dravik._velarin")
    if velarin is not None and not hasattr(velarin, "FieldPlan"):
        velarin, why = None, "dravik._velarin.FieldPlan unavailable"
    json_module, json_why = optional("dravik._json")
    if json_module is not None and not hasattr(json_module, "Encoder"):
        json_module, json_why = None, "dravik._json.Encoder unavailable"
    msgspec, ms_why = optional("msgspec")
    loads = getattr(json_module, "loads", None)
    holder = None
    if directory is None:
        holder = tempfile.TemporaryDirectory(prefix="dravik-scaling-")
        directory = Path(holder.name)
    s = rb._Setup(directory, max(ROWS))
    result = (_field_workloads(velarin, why, msgspec, ms_why, loads)
              + _order_workloads(velarin, why, msgspec, ms_why)
              + _encoder_workloads(json_module, json_why, msgspec, ms_why)
              + _column_workloads(velarin, why, msgspec, ms_why)
              + _row_workloads(s) + _request_workloads(s))
    for workload in result:
        workload.resources = (s, holder)
        workload.min_calls = MIN_CALLS
    return result


def memory_workloads(timed: list[Workload], repeats: int) -> list[Workload]:
    """The peak memory per row, measured here (tracemalloc, in this process) over the database of
    the timed workloads."""
    return [_memory_workload(timed[-1].resources[0], repeats)]
