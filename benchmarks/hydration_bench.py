"""Hydration workload: RowPlan.execute on fetched rows against plain-Python loops."""

from __future__ import annotations

from datetime import datetime
from decimal import Decimal
from typing import Any
from uuid import UUID

from .equality import same
from .harness import OURS, PEER, REFERENCE, Target, Workload, call, failed, optional

ROWS = 1000
MODEL_NAME = "Account"


class Account:
    """A model whose initialiser must never run during hydration."""

    def __init__(self, **values: Any) -> None:
        raise AssertionError("hydration must not call __init__")


class RelatedNotLoaded:
    """Stands for a foreign key whose row was not fetched, as the framework wraps it."""

    __slots__ = ("value", "field_name", "owner_model_name")

    def __init__(self, value: Any, *, field_name: str, owner_model_name: str) -> None:
        self.value = value
        self.field_name = field_name
        self.owner_model_name = owner_model_name

    def __eq__(self, other: object) -> bool:
        return (type(other) is RelatedNotLoaded and self.value == other.value
                and self.field_name == other.field_name
                and self.owner_model_name == other.owner_model_name)

    def __repr__(self) -> str:
        return f"RelatedNotLoaded({self.value!r}, {self.field_name!r}, {self.owner_model_name!r})"


def rows(count: int = ROWS) -> list[dict[str, Any]]:
    """Rows as a database driver returns them: timestamps, UUIDs and money as text, bools as 0/1."""
    return [
        {
            "id": i,
            "name": f"user{i:05d}",
            "email": f"user{i:05d}@example.com",
            "created_at": f"2024-{i % 12 + 1:02d}-{i % 28 + 1:02d}T10:21:{i % 60:02d}.123456",
            "uuid": str(UUID(int=0x9C61_4CB7_BFCD_EE25_22C8_F633_0000_0000 + i * 7919)),
            "balance": f"{i * 37 % 100000}.{i % 100:02d}",
            "active": i % 2,
            "owner_id": i // 10 + 1,
        }
        for i in range(count)
    ]


def hydrate_python(rows: list[dict[str, Any]]) -> list[Account]:
    """The same work as the row plan, written as the fastest straightforward Python."""
    new = object.__new__
    fromisoformat = datetime.fromisoformat
    out = []
    append = out.append
    for row in rows:
        inst = new(Account)
        d = inst.__dict__
        snap = {}
        d["id"] = snap["id"] = row["id"]
        d["name"] = snap["name"] = row["name"]
        d["email"] = snap["email"] = row["email"]
        v = row["created_at"]
        if type(v) is str:
            v = fromisoformat(v) if v.strip() else None
        d["created_at"] = snap["created_at"] = v
        v = row["uuid"]
        if type(v) is str:
            v = UUID(v) if v.strip() else None
        d["uuid"] = snap["uuid"] = v
        v = row["balance"]
        if v is not None:
            v = Decimal(v) if type(v) is not str or v.strip() else None
        d["balance"] = snap["balance"] = v
        v = row["active"]
        if v is not None:
            v = bool(v)
        d["active"] = snap["active"] = v
        v = row["owner_id"]
        if v is not None:
            v = RelatedNotLoaded(v, field_name="owner_id", owner_model_name=MODEL_NAME)
        d["owner_id"] = snap["owner_id"] = v
        inst._original_values = snap
        append(inst)
    return out


def hydrate_floor(rows: list[dict[str, Any]]) -> list[Account]:
    """The least any hydration can do: copy the row into the instance and keep a snapshot."""
    new = object.__new__
    out = []
    append = out.append
    for row in rows:
        inst = new(Account)
        inst.__dict__.update(row)
        inst._original_values = row.copy()
        append(inst)
    return out


def row_plan(convert: bool = True) -> tuple[Any, str | None]:
    """The plan of the workload; without conversions every column is copied as it stands."""
    velarin, why = optional("dravik._velarin")
    if velarin is None:
        return None, why
    if not hasattr(velarin, "RowPlan"):
        return None, "dravik._velarin.RowPlan unavailable"
    tc, cf = velarin.TypeCode, velarin.ColumnFlags
    plan = velarin.RowPlan()
    plan.set_model(Account, RelatedNotLoaded, MODEL_NAME)
    for key, code, flags in (
        ("id", tc.INT, 0),
        ("name", tc.STR, 0),
        ("email", tc.STR, 0),
        ("created_at", tc.DATETIME, 0),
        ("uuid", tc.UUID, 0),
        ("balance", tc.DECIMAL, 0),
        ("active", tc.BOOL, 0),
        ("owner_id", tc.INT, cf.FK_WRAP),
    ):
        plan.add(key, key, code if convert else tc.STR, flags if convert else 0)
    return plan, None


def _state(instances: Any) -> Any:
    if type(instances) is not list:
        return instances
    return [(type(inst).__name__, vars(inst)) for inst in instances]


def _verifier(expected: Any) -> Any:
    def verify(result: Any) -> tuple[bool, str]:
        if result is None:
            return False, "declined clean rows (returned None)"
        return same(_state(result), expected)
    return verify


def _plan_contender(name: str, data: list[dict[str, Any]], convert: bool) -> Any:
    try:
        plan, why = row_plan(convert)
        return call(name, OURS, plan.execute if plan else None, data, missing=why)
    except Exception as exc:
        return failed(name, OURS, exc)


def workloads() -> list[Workload]:
    data = rows()
    contenders = [
        _plan_contender("RowPlan.execute", data, convert=True),
        call("Python loop", PEER, hydrate_python, data),
        call("copy-only floor", REFERENCE, hydrate_floor, data),
    ]
    targets = [
        Target("RowPlan.execute <= 0.3x Python loop", "RowPlan.execute", ("Python loop",), 0.3),
        Target("RowPlan.execute <= 1.2x copy-only floor", "RowPlan.execute",
               ("copy-only floor",), 1.2),
    ]
    verify = _verifier(_state(hydrate_python(data)))
    return [Workload("hydration", f"{ROWS} rows x 8 columns", contenders, verify, targets),
            _copy_only_workload(data)]


def _copy_only_workload(data: list[dict[str, Any]]) -> Workload:
    """The plan's own cost: the same rows through a plan that converts nothing, next to the floor.

    The conversions of the main workload (datetime, UUID, Decimal, the wrapper) cost more than
    the whole floor, so this shows what the plan adds around them.
    """
    name = "RowPlan.execute, no conversions"
    contenders = [_plan_contender(name, data, convert=False),
                  call("copy-only floor", PEER, hydrate_floor, data)]
    targets = [Target(f"{name} <= 1.2x copy-only floor", name, ("copy-only floor",), 1.2)]
    verify = _verifier(_state(hydrate_floor(data)))
    return Workload("hydration", f"{ROWS} rows x 8 columns, copied", contenders, verify, targets)
