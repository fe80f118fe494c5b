"""The smallest plans of each kind, for tests about calls rather than about validation."""
from dravik._velarin import FieldPlan, RowPlan
from dravik._velarin import TypeCode as T


def field_plan():
    """One required INT field "n" in 0..10."""
    plan = FieldPlan()
    plan.add("n", T.INT, 0, 1, None, 0, 10, -1, -1)
    return plan


def row_plan(model=None):
    """One INT column "a" read into attribute "a" of `model` (a fresh class by default)."""
    model = model if model is not None else type("M", (), {})
    plan = RowPlan()
    plan.set_model(model, lambda v, **k: v, model.__name__)
    plan.add("a", "a", T.INT, 0)
    return plan
