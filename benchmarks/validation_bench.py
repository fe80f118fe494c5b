"""Validation workloads: FieldPlan.execute against pydantic, msgspec and hand-written Python."""

# No `from __future__ import annotations`: msgspec reads the Struct annotations of the local
# classes below, which must see the local helpers they name.
import math
import re
from datetime import datetime
from decimal import Decimal
from typing import Annotated, Any, Callable, TypedDict
from uuid import UUID

from .equality import same
from .harness import OURS, PEER, Contender, Target, Workload, beside, call, failed, optional

EMAIL = r"^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$"
EMAIL_RE = re.compile(EMAIL)

# A sign-up payload as it arrives from JSON: UUID, timestamp and money as text.
USER_PAYLOAD = {
    "id": "c9a646d3-9c61-4cb7-bfcd-ee2522c8f633",
    "username": "ada_lovelace",
    "display_name": "Ada Lovelace",
    "email": "ada@analytical-engine.org",
    "age": 36,
    "score": 87.5,
    "active": True,
    "created_at": "2024-05-17T10:21:33.123456+00:00",
    "tags": ["math", "engines", "poetry", "notes"],
    "balance": "1234.50",
}

ORDER_PAYLOAD = {
    "order_id": 981277,
    "placed_at": "2024-05-17T10:21:33+00:00",
    "customer": {"name": "Grace Hopper", "email": "grace@navy.mil", "country": "US"},
    "lines": [
        {"sku": f"SKU-{i:05d}", "quantity": i % 7 + 1, "unit_price": 9.75 + i}
        for i in range(10)
    ],
}

# Shared bounds, so that every contender checks exactly the same rules.
AGE = (0, 150)
SCORE = (0.0, 100.0)
USERNAME_LEN = (3, 32)
DISPLAY_LEN = (1, 64)
EMAIL_LEN = (3, 254)
MAX_TAGS = 10
BALANCE_DIGITS, BALANCE_PLACES = 12, 2
QUANTITY = (1, 1000)
PRICE = (0.0, 1_000_000.0)


# --- dravik: FieldPlan ------------------------------------------------------------------------

def field_plans(digit_rule: bool = True) -> tuple[Any, Any, str | None]:
    """The user plan and the order plan, or the reason they cannot be built yet.

    Without `digit_rule` the balance has no digit limits, as msgspec's Decimal cannot express
    them natively. A plan whose building raises is the engine's fault and propagates to the caller.
    """
    velarin, why = optional("dravik._velarin")
    if velarin is None:
        return None, None, why
    if not hasattr(velarin, "FieldPlan"):
        return None, None, "dravik._velarin.FieldPlan unavailable"
    tc, ck, ff = velarin.TypeCode, velarin.ContainerKind, velarin.FieldFlags
    req = ff.REQUIRED
    FieldPlan = velarin.FieldPlan

    user = FieldPlan()
    user.add("id", tc.UUID, ck.NONE, req, None, None, None, -1, -1)
    user.add("username", tc.STR, ck.NONE, req, None, None, None, *USERNAME_LEN)
    user.add("display_name", tc.STR, ck.NONE, req, None, None, None, *DISPLAY_LEN)
    user.add("email", tc.STR, ck.NONE, req, None, None, None, *EMAIL_LEN, pattern=EMAIL_RE)
    user.add("age", tc.INT, ck.NONE, req, None, *AGE, -1, -1)
    user.add("score", tc.FLOAT, ck.NONE, req, None, *SCORE, -1, -1)
    user.add("active", tc.BOOL, ck.NONE, req, None, None, None, -1, -1)
    user.add("created_at", tc.DATETIME, ck.NONE, req, None, None, None, -1, -1)
    user.add("tags", tc.STR, ck.LIST, req, None, None, None, -1, -1, max_items=MAX_TAGS)
    digits = (BALANCE_DIGITS, BALANCE_PLACES) if digit_rule else (-1, -1)
    user.add("balance", tc.DECIMAL, ck.NONE, req, None, None, None, -1, -1,
             max_digits=digits[0], decimal_places=digits[1])

    customer = FieldPlan()
    customer.add("name", tc.STR, ck.NONE, req, None, None, None, 1, 100)
    customer.add("email", tc.STR, ck.NONE, req, None, None, None, *EMAIL_LEN, pattern=EMAIL_RE)
    customer.add("country", tc.STR, ck.NONE, req, None, None, None, 2, 2)
    line = FieldPlan()
    line.add("sku", tc.STR, ck.NONE, req, None, None, None, 1, 32)
    line.add("quantity", tc.INT, ck.NONE, req, None, *QUANTITY, -1, -1)
    line.add("unit_price", tc.FLOAT, ck.NONE, req, None, *PRICE, -1, -1)
    order = FieldPlan()
    order.add("order_id", tc.INT, ck.NONE, req, None, 1, None, -1, -1)
    order.add("placed_at", tc.DATETIME, ck.NONE, req, None, None, None, -1, -1)
    order.add("customer", tc.NESTED, ck.NONE, req, None, None, None, -1, -1, nested_plan=customer)
    order.add("lines", tc.NESTED, ck.LIST, req, None, None, None, -1, -1,
              min_items=1, max_items=100, nested_plan=line)
    return user, order, None


# --- pydantic: TypeAdapter of a TypedDict, and BaseModel --------------------------------------

def pydantic_peers() -> dict[str, Any] | str:
    pydantic, why = optional("pydantic")
    if pydantic is None:
        return why
    from pydantic import BaseModel, Field, StringConstraints, TypeAdapter

    def text(lo: int, hi: int, pattern: str | None = None) -> Any:
        return Annotated[str, StringConstraints(min_length=lo, max_length=hi, pattern=pattern)]

    Age = Annotated[int, Field(ge=AGE[0], le=AGE[1])]
    Score = Annotated[float, Field(ge=SCORE[0], le=SCORE[1])]
    Tags = Annotated[list[Annotated[str, StringConstraints(min_length=1)]],
                     Field(max_length=MAX_TAGS)]
    Balance = Annotated[Decimal, Field(max_digits=BALANCE_DIGITS, decimal_places=BALANCE_PLACES)]
    Quantity = Annotated[int, Field(ge=QUANTITY[0], le=QUANTITY[1])]
    Price = Annotated[float, Field(ge=PRICE[0], le=PRICE[1])]

    class UserTD(TypedDict):
        id: UUID
        username: text(*USERNAME_LEN)
        display_name: text(*DISPLAY_LEN)
        email: text(*EMAIL_LEN, EMAIL)
        age: Age
        score: Score
        active: bool
        created_at: datetime
        tags: Tags
        balance: Balance

    class UserModel(BaseModel):
        id: UUID
        username: text(*USERNAME_LEN)
        display_name: text(*DISPLAY_LEN)
        email: text(*EMAIL_LEN, EMAIL)
        age: Age
        score: Score
        active: bool
        created_at: datetime
        tags: Tags
        balance: Balance

    class CustomerTD(TypedDict):
        name: text(1, 100)
        email: text(*EMAIL_LEN, EMAIL)
        country: text(2, 2)

    class LineTD(TypedDict):
        sku: text(1, 32)
        quantity: Quantity
        unit_price: Price

    class OrderTD(TypedDict):
        order_id: Annotated[int, Field(ge=1)]
        placed_at: datetime
        customer: CustomerTD
        lines: Annotated[list[LineTD], Field(min_length=1, max_length=100)]

    class CustomerModel(BaseModel):
        name: text(1, 100)
        email: text(*EMAIL_LEN, EMAIL)
        country: text(2, 2)

    class LineModel(BaseModel):
        sku: text(1, 32)
        quantity: Quantity
        unit_price: Price

    class OrderModel(BaseModel):
        order_id: Annotated[int, Field(ge=1)]
        placed_at: datetime
        customer: CustomerModel
        lines: Annotated[list[LineModel], Field(min_length=1, max_length=100)]

    user_td, order_td = TypeAdapter(UserTD), TypeAdapter(OrderTD)
    return {
        "user_td": user_td.validate_python,
        "user_model": UserModel.model_validate,
        "order_td": order_td.validate_python,
        "order_model": OrderModel.model_validate,
        # The same schemas straight from JSON text, for the request workloads.
        "user_td_json": user_td.validate_json,
        "user_model_json": UserModel.model_validate_json,
        "order_td_json": order_td.validate_json,
        "order_model_json": OrderModel.model_validate_json,
        "error": pydantic.ValidationError,
    }


# --- msgspec: convert into a Struct -----------------------------------------------------------

def msgspec_peers(digit_rule: bool = True) -> dict[str, Any] | str:
    """msgspec's Structs of the schemas; the balance's digit limits, which msgspec's Decimal lacks,
    in a `__post_init__` (or, without `digit_rule`, left out as the plan then leaves them)."""
    msgspec, why = optional("msgspec")
    if msgspec is None:
        return why
    Meta = msgspec.Meta

    def text(lo: int, hi: int, pattern: str | None = None) -> Any:
        return Annotated[str, Meta(min_length=lo, max_length=hi, pattern=pattern)]

    class User(msgspec.Struct):
        id: UUID
        username: text(*USERNAME_LEN)
        display_name: text(*DISPLAY_LEN)
        email: text(*EMAIL_LEN, EMAIL)
        age: Annotated[int, Meta(ge=AGE[0], le=AGE[1])]
        score: Annotated[float, Meta(ge=SCORE[0], le=SCORE[1])]
        active: bool
        created_at: datetime
        tags: Annotated[list[Annotated[str, Meta(min_length=1)]], Meta(max_length=MAX_TAGS)]
        balance: Decimal

        if digit_rule:
            def __post_init__(self) -> None:
                # msgspec has no digit limits for Decimal; the same rule is checked here.
                if not _decimal_fits(self.balance):
                    raise ValueError("balance has too many digits")

    class Customer(msgspec.Struct):
        name: text(1, 100)
        email: text(*EMAIL_LEN, EMAIL)
        country: text(2, 2)

    class Line(msgspec.Struct):
        sku: text(1, 32)
        quantity: Annotated[int, Meta(ge=QUANTITY[0], le=QUANTITY[1])]
        unit_price: Annotated[float, Meta(ge=PRICE[0], le=PRICE[1])]

    class Order(msgspec.Struct):
        order_id: Annotated[int, Meta(ge=1)]
        placed_at: datetime
        customer: Customer
        lines: Annotated[list[Line], Meta(min_length=1, max_length=100)]

    convert = msgspec.convert
    return {
        "user": lambda payload: convert(payload, User),
        "order": lambda payload: convert(payload, Order),
        "asdict": msgspec.structs.asdict,
        "struct": msgspec.Struct,
        # Decoders that validate while they parse, for the request workloads.
        "user_json": msgspec.json.Decoder(User).decode,
        "order_json": msgspec.json.Decoder(Order).decode,
        "error": msgspec.ValidationError,
    }


# --- hand-written Python ------------------------------------------------------------------------

def _decimal_fits(value: Decimal) -> bool:
    _, digits, exponent = value.as_tuple()
    if not isinstance(exponent, int) or len(digits) > BALANCE_DIGITS:
        return False
    return (-exponent if exponent < 0 else 0) <= BALANCE_PLACES


def _text(value: Any, lo: int, hi: int) -> str:
    if type(value) is not str or not lo <= len(value) <= hi:
        raise ValueError
    return value


def _number(value: Any, kind: type, lo: Any, hi: Any) -> Any:
    if type(value) is bool:
        raise ValueError
    if kind is float:
        value = float(value)
        if not math.isfinite(value):
            raise ValueError
    elif type(value) is not int:
        raise ValueError
    if (lo is not None and value < lo) or (hi is not None and value > hi):
        raise ValueError
    return value


def _email(value: Any) -> str:
    value = _text(value, *EMAIL_LEN)
    if EMAIL_RE.search(value) is None:
        raise ValueError
    return value


def python_user(payload: Any) -> dict | None:
    """What a careful developer writes by hand for the user schema; None when invalid."""
    if type(payload) is not dict:
        return None
    try:
        tags = payload["tags"]
        if type(tags) not in (list, tuple) or len(tags) > MAX_TAGS:
            return None
        tags = [_text(tag, 1, 1 << 62) for tag in tags]
        balance = payload["balance"]
        balance = Decimal(balance) if type(balance) in (str, int) else None
        if balance is None or not balance.is_finite() or not _decimal_fits(balance):
            return None
        created_at = datetime.fromisoformat(payload["created_at"])
        active = payload["active"]
        if type(active) is not bool:
            return None
        return {
            "id": UUID(payload["id"]),
            "username": _text(payload["username"], *USERNAME_LEN),
            "display_name": _text(payload["display_name"], *DISPLAY_LEN),
            "email": _email(payload["email"]),
            "age": _number(payload["age"], int, *AGE),
            "score": _number(payload["score"], float, *SCORE),
            "active": active,
            "created_at": created_at,
            "tags": tags,
            "balance": balance,
        }
    except (KeyError, TypeError, ValueError, ArithmeticError):
        return None


def _python_line(line: Any) -> dict:
    if type(line) is not dict:
        raise ValueError
    return {
        "sku": _text(line["sku"], 1, 32),
        "quantity": _number(line["quantity"], int, *QUANTITY),
        "unit_price": _number(line["unit_price"], float, *PRICE),
    }


def python_order(payload: Any) -> dict | None:
    """Hand-written validation of the order schema; None when invalid."""
    if type(payload) is not dict:
        return None
    try:
        customer = payload["customer"]
        if type(customer) is not dict:
            return None
        lines = payload["lines"]
        if type(lines) not in (list, tuple) or not 1 <= len(lines) <= 100:
            return None
        return {
            "order_id": _number(payload["order_id"], int, 1, None),
            "placed_at": datetime.fromisoformat(payload["placed_at"]),
            "customer": {
                "name": _text(customer["name"], 1, 100),
                "email": _email(customer["email"]),
                "country": _text(customer["country"], 2, 2),
            },
            "lines": [_python_line(line) for line in lines],
        }
    except (KeyError, TypeError, ValueError):
        return None


# --- workloads ----------------------------------------------------------------------------------

RULELESS_OURS = "FieldPlan.execute, no digit rule"
RULELESS_MSGSPEC = "msgspec.convert, no digit rule"

def plain(value: Any, struct_type: type | None, asdict: Callable | None) -> Any:
    """Turns pydantic models and msgspec Structs into plain dicts so that results compare."""
    if hasattr(value, "model_dump"):
        return value.model_dump()
    if struct_type is not None and isinstance(value, struct_type):
        return {k: plain(v, struct_type, asdict) for k, v in asdict(value).items()}
    if isinstance(value, list):
        return [plain(v, struct_type, asdict) for v in value]
    if isinstance(value, dict):
        return {k: plain(v, struct_type, asdict) for k, v in value.items()}
    return value


def workloads() -> list[Workload]:
    build_error = None
    try:
        user_plan, order_plan, plan_why = field_plans()
        ruleless_plan = field_plans(digit_rule=False)[0]
    except Exception as exc:
        user_plan = order_plan = plan_why = ruleless_plan = None
        build_error = exc
    pyd = pydantic_peers()
    ms = msgspec_peers()
    ruleless_ms = msgspec_peers(digit_rule=False)
    ruleless_ms = ruleless_ms if isinstance(ruleless_ms, dict) else {}
    pyd_why = pyd if isinstance(pyd, str) else None
    ms_why = ms if isinstance(ms, str) else None
    pyd = pyd if isinstance(pyd, dict) else {}
    ms = ms if isinstance(ms, dict) else {}
    struct_type, asdict = ms.get("struct"), ms.get("asdict")

    def verifier(expected: Any) -> Callable[[Any], tuple[bool, str]]:
        def verify(result: Any) -> tuple[bool, str]:
            if result is None:
                return False, "declined a valid payload (returned None)"
            return same(plain(result, struct_type, asdict), expected)
        return verify

    result = []
    for name, payload, plan, py_fn, key in (
        ("10 fields", USER_PAYLOAD, user_plan, python_user, "user"),
        ("nested + list of nested", ORDER_PAYLOAD, order_plan, python_order, "order"),
    ):
        contenders: list[Contender] = [
            failed("FieldPlan.execute", OURS, build_error) if build_error else
            call("FieldPlan.execute", OURS, plan.execute if plan else None, payload,
                 missing=plan_why),
            call("pydantic TypeAdapter", PEER, pyd.get(f"{key}_td"), payload, missing=pyd_why),
            call("pydantic model_validate", PEER, pyd.get(f"{key}_model"), payload,
                 missing=pyd_why),
            call("msgspec.convert", PEER, ms.get(key), payload, missing=ms_why),
            call("hand-written Python", PEER, py_fn, payload),
        ]
        targets = []
        if key == "user":
            # The balance's digit limits are Python code in msgspec's Struct (a __post_init__):
            # both sides without them, beside the figures.
            contenders += [
                beside(failed(RULELESS_OURS, OURS, build_error) if build_error else
                       call(RULELESS_OURS, OURS, ruleless_plan.execute if ruleless_plan else None,
                            payload, missing=plan_why)),
                beside(call(RULELESS_MSGSPEC, PEER, ruleless_ms.get("user"), payload,
                            missing=ms_why)),
            ]
            targets = [
                Target("FieldPlan.execute <= 0.8x msgspec.convert (10 fields)",
                       "FieldPlan.execute", ("msgspec.convert",), 0.8),
                Target("FieldPlan.execute <= 0.3x pydantic (10 fields)", "FieldPlan.execute",
                       ("pydantic TypeAdapter", "pydantic model_validate"), 0.3),
            ]
        expected = py_fn(payload)
        assert expected is not None, f"the {name} payload must be valid"
        result.append(Workload("validation", name, contenders, verifier(expected), targets))
    return result
