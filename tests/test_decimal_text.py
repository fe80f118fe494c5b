"""Decimal texts read by the row and field plans, against decimal.Decimal(text) itself."""
import decimal

import pytest
from hypothesis import given, settings, strategies as st

from dravik._velarin import ContainerKind as C
from dravik._velarin import FieldPlan, RowPlan
from dravik._velarin import TypeCode as T


class Model:
    pass


def _related(value, *, field_name, owner_model_name):
    return value


ROW_PLAN = RowPlan()
ROW_PLAN.set_model(Model, _related, "Model")
ROW_PLAN.add("d", "d", T.DECIMAL, 0)

FIELD_PLAN = FieldPlan()
FIELD_PLAN.add("d", T.DECIMAL, C.NONE, 0, None, None, None, -1, -1)


def _expected(text):
    """What Decimal(text) gives, as (type, sign, digits, exponent), or None when it raises."""
    try:
        d = decimal.Decimal(text)
    except (decimal.InvalidOperation, ValueError):
        return None
    return type(d), d.as_tuple()


def _identity(value):
    return type(value), value.as_tuple()


def _assert_same_as_decimal(text):
    expected = _expected(text)
    rows = ROW_PLAN.execute([{"d": text}])
    if text.strip() == "" and text.isascii():
        assert vars(rows[0])["d"] is None  # blank cells are None, before any conversion
    elif expected is None or not text.isascii():
        assert rows is None or _identity(vars(rows[0])["d"]) == expected
    else:
        assert _identity(vars(rows[0])["d"]) == expected
    validated = FIELD_PLAN.execute({"d": text})
    if expected is None or not decimal.Decimal(text).is_finite():
        assert validated is None
    else:
        assert _identity(validated["d"]) == expected


PLAIN = [
    "0", "-0", "+0", "00", "0.000", "-0.0", "+.0", ".5", "5.", "-.5", "+5.", "007.50", "1234.50",
    "-1234567890123456789012345678901234567890.0987654321", "9" * 400, "0." + "0" * 300 + "1",
    "1" + "0" * 50 + ".00", "-" + "0" * 40, "0" * 30 + "." + "0" * 30,
]
OTHER = [
    "", ".", "-", "+", "-.", "1.2.3", "--1", "+-1", "1e3", "1E-3", "-1.5e+10", " 1.5", "1.5 ", "1_000",
    "NaN", "-nan", "sNaN", "Infinity", "-inf", "abc", "\u0661\u0662", "\uff11", "1.5\u00a0", "0x10",
]


@pytest.mark.parametrize("text", PLAIN + OTHER)
def test_decimal_texts_match_the_constructor(text):
    _assert_same_as_decimal(text)


def test_the_threads_context_neither_changes_nor_sees_the_reading():
    with decimal.localcontext(prec=2, Emax=3, Emin=-3, traps=list(decimal.getcontext().traps)) as ctx:
        ctx.clear_flags()
        for text in PLAIN:
            _assert_same_as_decimal(text)
        assert not any(ctx.flags.values())


_PLAIN_TEXT = st.builds(
    lambda sign, whole, point, fraction: sign + whole + point + fraction,
    st.sampled_from(["", "+", "-"]),
    st.text(alphabet="0123456789", max_size=40),
    st.sampled_from(["", "."]),
    st.text(alphabet="0123456789", max_size=40),
)


@settings(max_examples=1000, deadline=None)
@given(st.one_of(_PLAIN_TEXT, st.text(alphabet="0123456789.+-eE _", max_size=20)))
def test_decimal_texts_match_the_constructor_property(text):
    _assert_same_as_decimal(text)
