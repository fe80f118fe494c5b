"""pytest plugin for the checks: names the build of the modules under test in the header and
refuses to run against the checkout's own Release build, which would check nothing."""
import pathlib

import pytest

import dravik

PACKAGE = pathlib.Path(dravik.__file__).resolve().parent


def pytest_configure(config):
    if PACKAGE.parent.name != "stage":
        raise pytest.UsageError(f"expected a staged check build of dravik, found {PACKAGE}")


def pytest_report_header(config):
    return f"dravik package under test: {PACKAGE}"
