"""Dravik's native acceleration layer: the data engine and the JSON engine."""

__version__ = "0.1.0"
