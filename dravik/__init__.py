"""Dravik's native acceleration layer: the data engine and the JSON engine."""
