"""Every JSONTestSuite file behaves as its prefix says: y_ accepted, n_ refused, i_ either."""

import json

import pytest

from dravik._json import loads
from conftest import SHARED, require_shared, same_json

SUITE = SHARED / "conformance" / "jsontestsuite"
# Without the suite, one case stands for the files and skips with the reason.
FILES = sorted(SUITE.glob("*.json")) or [None]


def test_suite_is_present(shared_dir):
    require_shared("conformance", "jsontestsuite")
    assert len(FILES) > 300


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name if p else "suite")
def test_file(shared_dir, path):
    if path is None:
        require_shared("conformance", "jsontestsuite")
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
