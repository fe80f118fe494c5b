"""Every JSONTestSuite file behaves as its prefix says: y_ accepted, n_ refused, i_ either."""

import json
import math
from pathlib import Path

import pytest

from dravik._json import loads

SUITE = Path(__file__).resolve().parents[2] / "shared" / "conformance" / "jsontestsuite"
FILES = sorted(SUITE.glob("*.json"))


def same(a, b):
    """Equality that also holds for NaN-free floats of equal text and distinguishes types."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def test_suite_is_present():
    assert len(FILES) > 300


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_file(path):
    data = path.read_bytes()
    if path.name.startswith("y_"):
        assert same(loads(data), json.loads(data))
    elif path.name.startswith("n_"):
        with pytest.raises(ValueError):
            loads(data)
    else:
        try:
            loads(data)
        except ValueError:
            pass
