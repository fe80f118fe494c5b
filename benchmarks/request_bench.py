"""Request workloads: one request's three steps over a real sqlite3 database, against the peers.

Incoming: body bytes -> validated data. Rows: a query's rows -> model instances with their
snapshots. Outgoing: those instances -> response bytes. And the whole request, all three in a
row, against whole peer stacks. The database is a file in a temporary directory, created and
filled here; every contender of a step does the same work and its answer is checked.
"""

# No `from __future__ import annotations`: SQLAlchemy reads the mapped class's annotations.
import dataclasses
import json
import sqlite3
import tempfile
from datetime import date, datetime, time, timezone
from decimal import Decimal
from pathlib import Path
from typing import Any, Callable
from uuid import UUID

from . import hydration_bench as hb
from . import validation_bench as vb
from .equality import same
from .harness import (OURS, PEER, REFERENCE, Contender, Target, Workload, beside, call, failed,
                      optional)

PAGE, LARGE_PAGE = 20, 1000
COLUMNS = ("id", "name", "email", "created_at", "uuid", "balance", "active", "owner_id")
SELECT = f"SELECT {', '.join(COLUMNS)} FROM account ORDER BY id LIMIT ?"

# A sign-up form that breaks a rule (age above 150): the plan declines, the Python path rejects.
INVALID_USER = {**vb.USER_PAYLOAD, "age": 200}

OURS_STACK = "dravik"
# Our stack before the Encoder: the framework's serialiser turns instances into dicts in Python.
ENCODER_BEFORE_STACK = "dravik, dicts + dumps (before Encoder)"
# Our stack with the rows fetched as dicts for `RowPlan.execute`, as before `execute_tuples`.
DICTS_STACK = "dravik, row dicts (before)"
# The incoming step: one call from the body, and the way before it (a dict from loads, then the plan).
INCOMING_OURS = "FieldPlan.execute_json"
INCOMING_BEFORE = "loads + FieldPlan.execute (before)"
# Our stack as it was before `standard_default` and `execute_json`: the body through `loads` and
# `execute`, the serialiser turning values into text in Python.
BEFORE_STACK = "dravik, Python serialiser (before)"
CONVERT_STACK = "msgspec + msgspec.convert + msgspec"

# The rows step's contenders that the targets and the stacks name.
ROWS_TUPLES = "sqlite3 tuples + RowPlan.execute_tuples"
ROWS_DICTS = "sqlite3 dicts + RowPlan"
# msgspec's peer of the tuples, in the rows step only: an array-like Struct encodes as a JSON
# array, so a whole request on it would answer another response.
ROWS_ARRAY = "sqlite3 tuples + msgspec.convert array-like"


def _body(payload: Any) -> bytes:
    return json.dumps(payload, separators=(",", ":")).encode()


# --- the database -------------------------------------------------------------------------------

def create_database(directory: Path, count: int = LARGE_PAGE) -> Path:
    """A file database with `count` accounts (text timestamps, decimals and UUIDs, 0/1 flags)
    and the owners their foreign key points to."""
    path = directory / "request.sqlite3"
    data = hb.rows(count)
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE owner (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
        conn.execute("""CREATE TABLE account (
            id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL,
            created_at TEXT NOT NULL, uuid TEXT NOT NULL, balance TEXT NOT NULL,
            active INTEGER NOT NULL, owner_id INTEGER NOT NULL REFERENCES owner (id))""")
        owners = sorted({row["owner_id"] for row in data})
        conn.executemany("INSERT INTO owner VALUES (?, ?)", [(o, f"owner{o}") for o in owners])
        conn.executemany(f"INSERT INTO account VALUES ({', '.join('?' * len(COLUMNS))})",
                         [tuple(row[c] for c in COLUMNS) for row in data])
    conn.close()
    return path


def fetch_dicts(conn: sqlite3.Connection, count: int) -> list[dict[str, Any]]:
    """The page's rows as dicts, as the framework hands them to its row plan."""
    cursor = conn.execute(SELECT, (count,))
    names = [d[0] for d in cursor.description]
    return [dict(zip(names, row)) for row in cursor.fetchall()]


def fetch_tuples(conn: sqlite3.Connection, count: int) -> list[tuple[Any, ...]]:
    """The page's rows as the cursor yields them, in the order of the plan's columns."""
    return conn.execute(SELECT, (count,)).fetchall()


def _sqlalchemy(path: Path) -> dict[str, Any] | str:
    """The ORM select of a mapped class and the Core select, or why SQLAlchemy is unavailable.

    The mapped column types convert exactly as the plan does (ISO text to datetime, text to
    Decimal and UUID, 0/1 to bool); the foreign key stays its plain value, as an unloaded
    relationship leaves it.
    """
    sa, why = optional("sqlalchemy")
    if sa is None:
        return why
    from sqlalchemy import Boolean, Integer, String, TypeDecorator, create_engine, select
    from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column

    def text_type(name: str, parse: Callable[[str], Any]) -> type:
        def process_result_value(self: Any, value: Any, dialect: Any) -> Any:
            return None if value is None else parse(value)
        return type(name, (TypeDecorator,), {"impl": String, "cache_ok": True,
                                             "process_result_value": process_result_value})

    IsoDateTime = text_type("IsoDateTime", datetime.fromisoformat)
    TextDecimal = text_type("TextDecimal", Decimal)
    TextUUID = text_type("TextUUID", UUID)

    class Base(DeclarativeBase):
        pass

    class AccountRow(Base):
        __tablename__ = "account"
        id: Mapped[int] = mapped_column(Integer, primary_key=True)
        name: Mapped[str] = mapped_column(String)
        email: Mapped[str] = mapped_column(String)
        created_at: Mapped[datetime] = mapped_column(IsoDateTime)
        uuid: Mapped[UUID] = mapped_column(TextUUID)
        balance: Mapped[Decimal] = mapped_column(TextDecimal)
        active: Mapped[bool] = mapped_column(Boolean)
        owner_id: Mapped[int] = mapped_column(Integer)

    engine = create_engine(f"sqlite:///{path}")
    table = sa.Table("account", sa.MetaData(), *(sa.Column(c) for c in COLUMNS))
    orm_select = select(AccountRow).order_by(AccountRow.id)
    core_select = select(table).order_by(table.c.id)

    def orm(count: int) -> list[AccountRow]:
        # One session per request, as a web application opens it.
        with Session(engine) as session:
            return list(session.scalars(orm_select.limit(count)))

    def core(count: int) -> list[hb.Account]:
        with engine.connect() as conn:
            return hb.hydrate_python(conn.execute(core_select.limit(count)).mappings().all())

    return {"orm": orm, "core": core, "orm_class": AccountRow, "engine": engine}


# --- outgoing: instances -> response bytes --------------------------------------------------------

def _fields(instance: Any) -> dict[str, Any]:
    """An instance's columns with their Python values, the foreign key as its plain value."""
    d = instance.__dict__
    owner = d["owner_id"]
    return {"id": d["id"], "name": d["name"], "email": d["email"],
            "created_at": d["created_at"], "uuid": d["uuid"], "balance": d["balance"],
            "active": d["active"], "owner_id": owner.value if type(owner) is hb.RelatedNotLoaded
            else owner}


def column_dicts(instances: list[Any]) -> list[dict[str, Any]]:
    """The framework's serialiser with `standard_default` as the encoder's hook: each instance as
    a dict of its column values, datetimes, UUIDs and Decimals as they are."""
    out = []
    for inst in instances:
        d = inst.__dict__
        out.append({"id": d["id"], "name": d["name"], "email": d["email"],
                    "created_at": d["created_at"], "uuid": d["uuid"], "balance": d["balance"],
                    "active": d["active"], "owner_id": d["owner_id"].value})
    return out


def response_dicts(instances: list[Any]) -> list[dict[str, Any]]:
    """The framework's serialiser before `standard_default`: each instance as a dict of JSON
    values, the values without a JSON form turned into text in Python."""
    out = []
    for inst in instances:
        d = inst.__dict__
        out.append({"id": d["id"], "name": d["name"], "email": d["email"],
                    "created_at": d["created_at"].isoformat(), "uuid": str(d["uuid"]),
                    "balance": str(d["balance"]), "active": d["active"],
                    "owner_id": d["owner_id"].value})
    return out


def python_default(value: Any) -> str:
    """The `default` hook a framework writes for these types in Python."""
    if isinstance(value, (date, time)):
        return value.isoformat()
    if isinstance(value, (UUID, Decimal)):
        return str(value)
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _decimal_text(value: Any) -> str:
    if type(value) is Decimal:
        return str(value)
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _msgspec_structs() -> dict[str, Any] | str:
    """The msgspec stack's rows and response: `convert` of the row dicts to Structs (lax, so that
    0/1 become bools and texts datetimes, UUIDs and Decimals), then `json.encode`; and `convert`
    of the row tuples to array-like Structs, which read their fields by position."""
    msgspec, why = optional("msgspec")
    if msgspec is None:
        return why

    class AccountStruct(msgspec.Struct):
        id: int
        name: str
        email: str
        created_at: datetime
        uuid: UUID
        balance: Decimal
        active: bool
        owner_id: int

    class AccountArray(msgspec.Struct, array_like=True):
        id: int
        name: str
        email: str
        created_at: datetime
        uuid: UUID
        balance: Decimal
        active: bool
        owner_id: int

    convert, kind, array_kind = msgspec.convert, list[AccountStruct], list[AccountArray]
    return {"convert": lambda rows: convert(rows, kind, strict=False), "encode": msgspec.json.encode,
            "struct": AccountStruct,
            "convert_array": lambda rows: convert(rows, array_kind, strict=False)}


def response_encoder() -> Any:
    """The framework's response encoder, or why it is unavailable: one Encoder per application,
    built after the models, with a plan per model class and one for the foreign-key wrapper."""
    module, why = optional("dravik._json")
    if module is None or not hasattr(module, "Encoder"):
        return why or "dravik._json.Encoder unavailable"
    account = module.ObjectPlan(hb.Account)
    for column in COLUMNS:
        account.add(column)
    wrapper = module.ObjectPlan(hb.RelatedNotLoaded, value="value")
    return module.Encoder([account, wrapper], default=module.standard_default)


@dataclasses.dataclass
class AccountData:
    """The page's rows as dataclass instances, which orjson writes itself."""

    id: int
    name: str
    email: str
    created_at: datetime
    uuid: UUID
    balance: Decimal
    active: bool
    owner_id: int


def account_dataclasses(instances: list[Any]) -> list[AccountData]:
    return [AccountData(**_fields(i)) for i in instances]


def _outgoing(dumps: Any, standard_default: Any) -> dict[str, Callable[[list[Any]], bytes] | str]:
    """Each contender's way from the instances to the response body, or why it is missing."""
    found: dict[str, Callable[[list[Any]], bytes] | str] = {}
    encoder = response_encoder()
    found["encoder"] = encoder if isinstance(encoder, str) else encoder.dumps
    found["dumps"] = ((lambda insts: dumps(column_dicts(insts), default=standard_default))
                      if dumps and standard_default else "dumps or standard_default unavailable")
    found["dumps before"] = (lambda insts: dumps(response_dicts(insts))) if dumps else "dumps unavailable"
    orjson, why = optional("orjson")
    found["orjson"] = why or (lambda insts: orjson.dumps([_fields(i) for i in insts],
                                                         default=_decimal_text))
    msgspec, why = optional("msgspec")
    if msgspec:
        encode = msgspec.json.Encoder().encode
        found["msgspec"] = lambda insts: encode([_fields(i) for i in insts])
    else:
        found["msgspec"] = why
    pydantic, why = optional("pydantic")
    if pydantic:
        class AccountOut(pydantic.BaseModel):
            id: int
            name: str
            email: str
            created_at: datetime
            uuid: UUID
            balance: Decimal
            active: bool
            owner_id: int

        page = pydantic.RootModel[list[AccountOut]]
        construct = AccountOut.model_construct
        # model_dump_json gives str; the response body is bytes, as every other contender's.
        found["pydantic"] = lambda insts: page([construct(**_fields(i)) for i in insts]) \
            .model_dump_json().encode()
    else:
        found["pydantic"] = why
    encoder = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False)
    found["json"] = lambda insts: encoder.encode(response_dicts(insts)).encode()
    return found


def response_page(count: int = PAGE) -> list[dict[str, Any]]:
    """A page of records as a handler returns it: ints, texts, an aware and a naive datetime, a
    date, a UUID, a Decimal and a bool per record."""
    return [{"id": 1000 + i, "name": f"user{i:05d}", "email": f"user{i:05d}@example.com",
             "created_at": datetime(2024, i % 12 + 1, i % 28 + 1, 10, 21, i % 60, 123456 * (i % 2),
                                    tzinfo=timezone.utc),
             "updated_at": datetime(2024, 5, i % 28 + 1, 8, i % 60, 0),
             "birthday": date(1960 + i, i % 12 + 1, i % 28 + 1),
             "uuid": UUID(int=0x9C61_4CB7_BFCD_EE25_22C8_F633_0000_0000 + i * 7919),
             "balance": Decimal(f"{i * 37 % 100000}.{i % 100:02d}"), "active": i % 2 == 0}
            for i in range(count)]


def _same_instant(result: Any, expected: Any) -> tuple[bool, str]:
    """`same`, with "Z" taken as the "+00:00" it stands for (msgspec writes UTC that way)."""
    def canonical(value: Any) -> Any:
        if isinstance(value, list):
            return [canonical(v) for v in value]
        if isinstance(value, dict):
            return {k: canonical(v) for k, v in value.items()}
        if isinstance(value, str) and value.endswith("Z") and value[10:11] == "T":
            return value[:-1] + "+00:00"
        return value
    return same(canonical(result), expected)


# --- the workloads ------------------------------------------------------------------------------

def _state(result: Any) -> Any:
    """Instances as (class name, attribute dict); anything else as it is."""
    if type(result) is list and result and type(result[0]) is hb.Account:
        return [(type(i).__name__, vars(i)) for i in result]
    return result


def _columns(result: Any) -> Any:
    """Instances of any class as their column values, for the ORM's mapped instances and the
    Structs of msgspec (whose foreign key is the plain value)."""
    return [tuple(getattr(i, c) for c in COLUMNS) if hasattr(i, "__struct_fields__")
            else tuple(_fields(i)[c] for c in COLUMNS) for i in result]


def _rows_verifier(expected: list[hb.Account], orm_class: type | None):
    state, columns = _state(expected), _columns(expected)

    def verify(result: Any) -> tuple[bool, str]:
        if result is None:
            return False, "declined clean rows (returned None)"
        if type(result) is not list or len(result) != len(expected):
            return False, f"got {type(result).__name__} of {len(result)}, not {len(expected)}"
        if result and (type(result[0]) is orm_class or hasattr(result[0], "__struct_fields__")):
            return same(_columns(result), columns)
        return same(_state(result), state)
    return verify


def _incoming_verifier(expected: Any, struct_type: Any, asdict: Any):
    def verify(result: Any) -> tuple[bool, str]:
        if expected is None:
            return (result is None, f"accepted an invalid payload: {result!r:.80}")
        if result is None:
            return False, "rejected a valid payload"
        return same(vb.plain(result, struct_type, asdict), expected)
    return verify


def _rejecting(fn: Any, error: Any) -> Any:
    """fn with its validation error turned into None, the answer of the hand-written checks."""
    if fn is None:
        return None

    def run(body: bytes) -> Any:
        try:
            return fn(body)
        except error:
            return None
    return run


class _Setup:
    """Everything the workloads share: the database, the plans and every peer's entry points."""

    def __init__(self, directory: Path, count: int = LARGE_PAGE) -> None:
        self.path = create_database(directory, count)
        self.conn = sqlite3.connect(self.path)
        self.loads, self.loads_why = optional("dravik._json", "loads")
        self.dumps, self.dumps_why = optional("dravik._json", "dumps")
        self.standard_default, _ = optional("dravik._json", "standard_default")
        self.build_error: BaseException | None = None
        self.user_plan = self.order_plan = self.row_plan = self.ruleless_plan = None
        self.plan_why: str | None = None
        try:
            self.user_plan, self.order_plan, self.plan_why = vb.field_plans()
            # The user plan without the balance's digit limits, which msgspec lacks natively.
            self.ruleless_plan = vb.field_plans(digit_rule=False)[0]
            self.row_plan, row_why = hb.row_plan()
            self.plan_why = self.plan_why or row_why
        except Exception as exc:
            self.build_error = exc
        self.plan_why = self.plan_why or self.loads_why or self.dumps_why
        pyd, ms = vb.pydantic_peers(), vb.msgspec_peers()
        ruleless = vb.msgspec_peers(digit_rule=False)
        self.ruleless_ms = ruleless if isinstance(ruleless, dict) else {}
        self.pyd_why = pyd if isinstance(pyd, str) else None
        self.ms_why = ms if isinstance(ms, str) else None
        self.pyd = pyd if isinstance(pyd, dict) else {}
        self.ms = ms if isinstance(ms, dict) else {}
        sa = _sqlalchemy(self.path)
        self.sa_why = sa if isinstance(sa, str) else None
        self.sa = sa if isinstance(sa, dict) else {}
        structs = _msgspec_structs()
        self.structs_why = structs if isinstance(structs, str) else None
        self.structs = structs if isinstance(structs, dict) else {}
        self.outgoing = _outgoing(self.dumps, self.standard_default)

    def ours(self, name: str, fn: Callable[[], Any] | None, *args: Any) -> Contender:
        if self.build_error is not None:
            return failed(name, OURS, self.build_error)
        missing = self.plan_why if fn is None or self.plan_why else None
        return call(name, OURS, None if missing else fn, *args, missing=missing)

    # Incoming, per schema: ours (the framework's pattern: one call, and its Python path when
    # the plan declines), the way before `execute_json`, then the peers as (name, function of
    # the body).
    def incoming(self, key: str, fallback: bool) -> tuple[Any, Any, list[tuple[str, Any, str | None]]]:
        plan = self.user_plan if key == "user" else self.order_plan
        python = vb.python_user if key == "user" else vb.python_order
        loads = self.loads

        def ours(body: bytes) -> Any:
            result = plan.execute_json(body)
            return result if result is not None else python(loads(body))

        def before(body: bytes) -> Any:
            payload = loads(body)
            result = plan.execute(payload)
            return result if result is not None else python(payload)

        wrap = (lambda fn, lib: _rejecting(fn, lib.get("error"))) if fallback else \
            (lambda fn, lib: fn)
        peers = [
            ("msgspec Decoder(Struct)", wrap(self.ms.get(f"{key}_json"), self.ms), self.ms_why),
            ("pydantic TypeAdapter.validate_json", wrap(self.pyd.get(f"{key}_td_json"), self.pyd),
             self.pyd_why),
            ("pydantic model_validate_json", wrap(self.pyd.get(f"{key}_model_json"), self.pyd),
             self.pyd_why),
            ("json + hand-written checks", lambda body: python(json.loads(body)), None),
        ]
        available = plan is not None and loads is not None
        return (ours if available else None), (before if available else None), peers

    def rows_ours(self, count: int) -> Callable[[], Any]:
        conn, plan = self.conn, self.row_plan
        return lambda: plan.execute(fetch_dicts(conn, count))

    def rows_tuples(self, count: int) -> Callable[[], Any]:
        conn, plan = self.conn, self.row_plan
        return lambda: plan.execute_tuples(fetch_tuples(conn, count))

    def rows_python(self, count: int) -> Callable[[], Any]:
        conn = self.conn
        return lambda: hb.hydrate_python(fetch_dicts(conn, count))

    def rows_convert(self, count: int) -> Callable[[], Any] | None:
        conn, convert = self.conn, self.structs.get("convert")
        return (lambda: convert(fetch_dicts(conn, count))) if convert else None

    def rows_convert_array(self, count: int) -> Callable[[], Any] | None:
        conn, convert = self.conn, self.structs.get("convert_array")
        return (lambda: convert(fetch_tuples(conn, count))) if convert else None


INCOMING = (
    ("sign-up form, 10 fields", "user", vb.USER_PAYLOAD, False),
    ("nested order + 10 lines", "order", vb.ORDER_PAYLOAD, False),
    ("invalid form: plan declines", "user", INVALID_USER, True),
)


RULELESS_INCOMING = "FieldPlan.execute_json, no digit rule"
RULELESS_MSGSPEC = "msgspec Decoder(Struct), no digit rule"

# What the incoming step of each schema must reach against msgspec's validating decoder.
INCOMING_LIMITS = {"user": 0.8, "order": 0.9}


def _incoming_workloads(s: _Setup) -> list[Workload]:
    result = []
    for title, key, payload, fallback in INCOMING:
        body = _body(payload)
        ours, before, peers = s.incoming(key, fallback)
        contenders = [s.ours(INCOMING_OURS, ours, body)]
        if before is not None and not s.plan_why and s.build_error is None:
            contenders.append(call(INCOMING_BEFORE, REFERENCE, before, body))
        contenders += [call(name, PEER, fn, body, missing=why) for name, fn, why in peers]
        if key == "user" and not fallback:
            # The balance's digit limits are Python code in msgspec's Struct (a __post_init__):
            # both sides without them, beside the figures.
            plan, loads = s.ruleless_plan, s.loads

            def ruleless(body: bytes) -> Any:
                result = plan.execute_json(body)
                return result if result is not None else vb.python_user(loads(body))

            contenders += [
                beside(s.ours(RULELESS_INCOMING, ruleless if plan and loads else None, body)),
                beside(call(RULELESS_MSGSPEC, PEER, s.ruleless_ms.get("user_json"), body,
                            missing=s.ms_why)),
            ]
        targets = []
        if not fallback:
            targets = [
                Target(f"incoming {key} <= {INCOMING_LIMITS[key]}x msgspec Decoder(Struct)",
                       INCOMING_OURS, ("msgspec Decoder(Struct)",), INCOMING_LIMITS[key]),
                Target(f"incoming {key} <= 0.3x pydantic validate_json",
                       INCOMING_OURS, ("pydantic TypeAdapter.validate_json",), 0.3),
            ]
        expected = (vb.python_user if key == "user" else vb.python_order)(payload)
        assert (expected is None) == fallback, title
        verify = _incoming_verifier(expected, s.ms.get("struct"), s.ms.get("asdict"))
        result.append(Workload("request: incoming", f"{title} ({len(body)} B)", contenders,
                               verify, targets))
    return result


def _rows_workloads(s: _Setup) -> list[Workload]:
    result = []
    for count in (PAGE, LARGE_PAGE):
        contenders = [
            s.ours(ROWS_TUPLES, s.rows_tuples(count) if s.row_plan else None),
            s.ours(ROWS_DICTS, s.rows_ours(count) if s.row_plan else None),
            call("sqlite3 dicts + Python loop", PEER, s.rows_python(count)),
            call("sqlite3 dicts + msgspec.convert", PEER, s.rows_convert(count), missing=s.structs_why),
            call(ROWS_ARRAY, PEER, s.rows_convert_array(count), missing=s.structs_why),
            call("SQLAlchemy ORM select", PEER, s.sa.get("orm"), count, missing=s.sa_why),
            call("SQLAlchemy Core + Python loop", PEER, s.sa.get("core"), count,
                 missing=s.sa_why),
        ]
        targets = [Target(f"rows {count} <= 0.25x SQLAlchemy ORM", ROWS_DICTS,
                          ("SQLAlchemy ORM select",), 0.25),
                   Target(f"rows {count}, tuples <= 1.0x msgspec.convert array-like", ROWS_TUPLES,
                          (ROWS_ARRAY,), 1.0),
                   Target(f"rows {count}, tuples <= 0.75x dicts + RowPlan.execute", ROWS_TUPLES,
                          (ROWS_DICTS,), 0.75)]
        expected = hb.hydrate_python(fetch_dicts(s.conn, count))
        result.append(Workload("request: rows", f"page of {count} rows", contenders,
                               _rows_verifier(expected, s.sa.get("orm_class")), targets))

    # Hydration alone, next to the same loop alone and the database's own fetch of the rows.
    for count in (PAGE, LARGE_PAGE):
        fetched = fetch_dicts(s.conn, count)
        fetched_tuples = fetch_tuples(s.conn, count)
        hydrate_only = _rows_verifier(hb.hydrate_python(fetched), None)

        def verify(result: Any, fetched=fetched, fetched_tuples=fetched_tuples,
                   hydrate_only=hydrate_only) -> tuple[bool, str]:
            if type(result) is list and result and type(result[0]) is dict:
                return same(result, fetched)
            if type(result) is list and result and type(result[0]) is tuple:
                return same(result, fetched_tuples)
            return hydrate_only(result)

        name, tuples_name = "RowPlan.execute alone", "RowPlan.execute_tuples alone"
        result.append(Workload("request: rows", f"hydration alone, {count} rows", [
            s.ours(name, s.row_plan.execute if s.row_plan else None, fetched),
            s.ours(tuples_name, s.row_plan.execute_tuples if s.row_plan else None, fetched_tuples),
            call("Python loop alone", PEER, hb.hydrate_python, fetched),
            call("msgspec.convert alone", PEER, s.structs.get("convert"), fetched, missing=s.structs_why),
            call("msgspec.convert array-like alone", PEER, s.structs.get("convert_array"), fetched_tuples,
                 missing=s.structs_why),
            call("sqlite3 fetch as dicts", PEER, fetch_dicts, s.conn, count),
            call("sqlite3 fetch as tuples", PEER, fetch_tuples, s.conn, count),
        ], verify, [
            Target(f"hydration of {count} rows <= 0.3x the Python loop", name,
                   ("Python loop alone",), 0.3),
            Target(f"hydration of {count} rows <= 1.0x the fetch", name,
                   ("sqlite3 fetch as dicts",), 1.0),
            Target(f"hydration of {count} rows <= 1.0x msgspec.convert from dicts", name,
                   ("msgspec.convert alone",), 1.0),
        ]))
    return result


OUTGOING_OURS = "Encoder.dumps of the instances"
OUTGOING_DICTS = "dicts + dumps(standard_default)"
ORJSON_DATACLASSES = "orjson of dataclasses"
OUTGOING_BEFORE = "serialiser + dumps (before)"
STRUCTS_ENCODE = "msgspec json.encode of Structs"


def _outgoing_workloads(s: _Setup) -> list[Workload]:
    instances = hb.hydrate_python(fetch_dicts(s.conn, PAGE))
    expected = response_dicts(instances)
    convert, encode = s.structs.get("convert"), s.structs.get("encode")
    structs = convert(fetch_dicts(s.conn, PAGE)) if convert else None

    def verify(result: Any) -> tuple[bool, str]:
        if type(result) is not bytes:
            return False, f"returned {type(result).__name__}, not bytes"
        return same(json.loads(result), expected)

    names = {"orjson": "orjson", "msgspec": "msgspec Encoder", "pydantic":
             "pydantic model_dump_json", "json": "stdlib json"}
    out = s.outgoing
    contenders = [
        s.ours(OUTGOING_OURS, out["encoder"] if callable(out["encoder"]) else None, instances),
        call(OUTGOING_DICTS, REFERENCE, out["dumps"] if callable(out["dumps"]) else None, instances,
             missing=None if callable(out["dumps"]) else out["dumps"]),
        call(OUTGOING_BEFORE, REFERENCE, out["dumps before"] if callable(out["dumps before"]) else None,
             instances, missing=None if callable(out["dumps before"]) else out["dumps before"]),
    ]
    for key, name in names.items():
        fn = out[key]
        contenders.append(call(name, PEER, fn if callable(fn) else None, instances,
                               missing=None if callable(fn) else fn))
    # The msgspec stack's response: its rows are Structs already.
    contenders.append(call(STRUCTS_ENCODE, PEER, encode, structs, missing=s.structs_why))
    # orjson's own model objects: the same rows as dataclasses.
    orjson_dumps, orjson_why = optional("orjson", "dumps")
    contenders.append(call(ORJSON_DATACLASSES, PEER,
                           (lambda d: orjson_dumps(d, default=_decimal_text)) if orjson_dumps else None,
                           account_dataclasses(instances), missing=orjson_why))
    main = Workload("request: outgoing", f"page of {PAGE} instances", contenders, verify,
                    [Target("outgoing <= 1.0x orjson", OUTGOING_OURS, ("orjson",), 1.0),
                     Target("outgoing <= 0.6x msgspec encode of Structs", OUTGOING_OURS,
                            (STRUCTS_ENCODE,), 0.6),
                     Target("outgoing <= 0.7x orjson of dataclasses", OUTGOING_OURS,
                            (ORJSON_DATACLASSES,), 0.7)])

    # The encoders alone on each instance's column values, so that the serialiser's share shows.
    ready = column_dicts(instances)
    orjson, orjson_why = optional("orjson", "dumps")
    msgspec_encode, msgspec_why = optional("msgspec", "json.encode")
    encoder = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, default=python_default)
    standard_default = s.standard_default
    name = "dumps(standard_default)"
    alone = Workload("request: outgoing", f"page of {PAGE}, dicts ready (encoders alone)", [
        s.ours(name, (lambda d: s.dumps(d, default=standard_default)) if standard_default else None,
               ready),
        call("dumps, Python hook (before)", REFERENCE,
             (lambda d: s.dumps(d, default=python_default)) if s.dumps else None, ready),
        call("orjson", PEER, (lambda d: orjson(d, default=_decimal_text)) if orjson else None, ready,
             missing=orjson_why),
        call("msgspec", PEER, msgspec_encode, ready, missing=msgspec_why),
        call(STRUCTS_ENCODE, PEER, encode, structs, missing=s.structs_why),
        call("stdlib json", PEER, lambda d: encoder.encode(d).encode(), ready),
    ], verify, [Target("outgoing, dumps alone <= 1.0x orjson", name, ("orjson",), 1.0),
                Target("outgoing, dumps alone <= 1.0x msgspec encode of Structs", name,
                       (STRUCTS_ENCODE,), 1.0)])
    return [main, alone, _response_page_workload(s)]


def _response_page_workload(s: _Setup) -> Workload:
    """A page of records with datetimes, dates, UUIDs and Decimals, straight to JSON: orjson and
    msgspec write the first three themselves, orjson gets `default=str` for Decimals only, as a
    user gives it."""
    page = response_page()
    expected = json.loads(json.dumps(page, default=python_default))
    orjson, orjson_why = optional("orjson", "dumps")
    msgspec_encode, msgspec_why = optional("msgspec", "json.encode")
    encoder = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, default=python_default)
    standard_default = s.standard_default
    name = "dumps(standard_default)"

    def verify(result: Any) -> tuple[bool, str]:
        if type(result) is not bytes:
            return False, f"returned {type(result).__name__}, not bytes"
        return _same_instant(json.loads(result), expected)

    return Workload("request: outgoing", f"response page of {PAGE} records", [
        s.ours(name, (lambda p: s.dumps(p, default=standard_default)) if standard_default else None,
               page),
        call("dumps, Python hook (before)", REFERENCE,
             (lambda p: s.dumps(p, default=python_default)) if s.dumps else None, page),
        call("orjson", PEER, (lambda p: orjson(p, default=_decimal_text)) if orjson else None, page,
             missing=orjson_why),
        call("msgspec", PEER, msgspec_encode, page, missing=msgspec_why),
        call("stdlib json", PEER, lambda p: encoder.encode(p).encode(), page),
    ], verify, [Target(f"response page of {PAGE} <= 1.0x orjson", name, ("orjson",), 1.0)])


# The whole request: the sign-up form in, a page of 20 rows out. Each stack names its function
# per step: (incoming, rows, outgoing).
def stacks(s: _Setup) -> dict[str, tuple[Any, Any, Any, str | None]]:
    """name -> (incoming of the body, rows of a page, outgoing of instances, why missing)."""
    ours_in, before_in, peers_in = s.incoming("user", False)
    peer_in = {name: (fn, why) for name, fn, why in peers_in}
    out = s.outgoing

    def out_fn(key: str) -> Any:
        return out[key] if callable(out[key]) else None

    py_rows = lambda: hb.hydrate_python(fetch_dicts(s.conn, PAGE))  # noqa: E731
    orm_rows = (lambda: s.sa["orm"](PAGE)) if s.sa else None
    ours_rows = s.rows_tuples(PAGE) if s.row_plan else None
    dict_rows = s.rows_ours(PAGE) if s.row_plan else None
    return {
        OURS_STACK: (ours_in, ours_rows, out_fn("encoder"), s.plan_why),
        ENCODER_BEFORE_STACK: (ours_in, ours_rows, out_fn("dumps"), s.plan_why),
        DICTS_STACK: (ours_in, dict_rows, out_fn("dumps"), s.plan_why),
        BEFORE_STACK: (before_in, dict_rows, out_fn("dumps before"), s.plan_why),
        CONVERT_STACK: (peer_in["msgspec Decoder(Struct)"][0], s.rows_convert(PAGE),
                        s.structs.get("encode"), s.ms_why or s.structs_why),
        "msgspec + sqlite3 loop + orjson": (peer_in["msgspec Decoder(Struct)"][0], py_rows,
                                            out_fn("orjson"), s.ms_why),
        "msgspec + sqlite3 loop + msgspec": (peer_in["msgspec Decoder(Struct)"][0], py_rows,
                                             out_fn("msgspec"), s.ms_why),
        "pydantic + SQLAlchemy ORM": (peer_in["pydantic model_validate_json"][0], orm_rows,
                                      out_fn("pydantic"), s.pyd_why or s.sa_why),
        "stdlib json + sqlite3 loop": (peer_in["json + hand-written checks"][0], py_rows,
                                       out_fn("json"), None),
    }


# Where the chart of one request finds each stack's steps: the step workloads (group, start of
# the workload's name) and, per stack, its contender in each of them.
STEP_WORKLOADS = {
    "steps": (("incoming", "request: incoming", INCOMING[0][0]),
              ("rows", "request: rows", f"page of {PAGE} rows"),
              ("outgoing", "request: outgoing", f"page of {PAGE} instances")),
    "whole": ("request: whole", f"form in, page of {PAGE} out"),
    "stacks": {
        OURS_STACK: (INCOMING_OURS, ROWS_TUPLES, OUTGOING_OURS),
        ENCODER_BEFORE_STACK: (INCOMING_OURS, ROWS_TUPLES, OUTGOING_DICTS),
        DICTS_STACK: (INCOMING_OURS, ROWS_DICTS, OUTGOING_DICTS),
        BEFORE_STACK: (INCOMING_BEFORE, ROWS_DICTS, OUTGOING_BEFORE),
        CONVERT_STACK: ("msgspec Decoder(Struct)", "sqlite3 dicts + msgspec.convert", STRUCTS_ENCODE),
        "msgspec + sqlite3 loop + orjson": ("msgspec Decoder(Struct)",
                                            "sqlite3 dicts + Python loop", "orjson"),
        "msgspec + sqlite3 loop + msgspec": ("msgspec Decoder(Struct)",
                                             "sqlite3 dicts + Python loop", "msgspec Encoder"),
        "pydantic + SQLAlchemy ORM": ("pydantic model_validate_json", "SQLAlchemy ORM select",
                                      "pydantic model_dump_json"),
        "stdlib json + sqlite3 loop": ("json + hand-written checks",
                                       "sqlite3 dicts + Python loop", "stdlib json"),
    },
}


def _whole_workload(s: _Setup) -> Workload:
    body = _body(vb.USER_PAYLOAD)
    contenders = []
    for name, (incoming, rows, outgoing, why) in stacks(s).items():
        role = OURS if name == OURS_STACK else REFERENCE if name in (BEFORE_STACK, DICTS_STACK,
                                                                     ENCODER_BEFORE_STACK) else PEER
        if why or incoming is None or rows is None or outgoing is None:
            contenders.append(Contender(name, role, missing=why or "a step is unavailable"))
            continue

        def request(body: bytes, incoming=incoming, rows=rows, outgoing=outgoing) -> Any:
            data = incoming(body)
            return data, outgoing(rows())

        contenders.append(call(name, role, request, body))
    if s.build_error is not None:
        ours = (OURS_STACK, ENCODER_BEFORE_STACK, DICTS_STACK, BEFORE_STACK)
        contenders = [failed(c.name, c.role, s.build_error) if c.name in ours else c for c in contenders]
    expected_data = vb.python_user(vb.USER_PAYLOAD)
    expected_page = response_dicts(hb.hydrate_python(fetch_dicts(s.conn, PAGE)))
    check_in = _incoming_verifier(expected_data, s.ms.get("struct"), s.ms.get("asdict"))

    def verify(result: Any) -> tuple[bool, str]:
        data, response = result
        ok, note = check_in(data)
        if not ok:
            return ok, f"incoming: {note}"
        ok, note = same(json.loads(response), expected_page)
        return ok, "" if ok else f"outgoing: {note}"

    peers = tuple(c.name for c in contenders if c.role == PEER)
    return Workload("request: whole", f"form in, page of {PAGE} out", contenders, verify,
                    [Target("whole request <= 1.0x the fastest peer stack", OURS_STACK, peers,
                            1.0),
                     Target("whole request <= 0.9x the msgspec stack", OURS_STACK, (CONVERT_STACK,),
                            0.9)])


def workloads(directory: Path | None = None) -> list[Workload]:
    """Every request workload. The database lives in `directory`, or in a temporary directory
    that is removed when the last workload is gone."""
    holder = None
    if directory is None:
        holder = tempfile.TemporaryDirectory(prefix="dravik-request-")
        directory = Path(holder.name)
    s = _Setup(directory)
    result = (_incoming_workloads(s) + _rows_workloads(s) + _outgoing_workloads(s)
              + [_whole_workload(s)])
    for workload in result:
        workload.resources = (s, holder)
    return result
