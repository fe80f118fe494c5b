"""Side-by-side benchmarks of dravik's engines against orjson, msgspec, pydantic and plain Python."""
