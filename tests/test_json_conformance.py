"""Every JSONTestSuite file behaves as its prefix says: y_ accepted, n_ refused, i_ either."""

import json

import pytest

from dravik._json import loads
from conftest import require_shared, same_json

SUITE = require_shared("conformance", "jsontestsuite")
FILES = sorted(SUITE.glob("*.json"))




def test_suite_is_present():
    assert len(FILES) > 300


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_file(path):
    data = path.read_bytes()
    if path.name.startswith("y_"):
        assert same_json(loads(data), json.loads(data))
    elif path.name.startswith("n_"):
        with pytest.raises(ValueError):
            loads(data)
    else:
        try:
            loads(data)
        except ValueError:
            pass
