"""pyconfig.h of the free-threaded CPython for another machine, for which no such interpreter is
built here: that machine's pyconfig.h of the GIL build (its Debian root's) with Py_GIL_DISABLED
defined. In CPython's configure, --disable-gil defines that one macro and nothing else (it adds
the "t" of the ABI flags, which is no macro, and needs mimalloc, which the GIL build has too);
every macro that depends on the machine stays the target's own, found by its own configure run.

    python3 tools/ft_cross_pyconfig.py GIL_PYCONFIG OUT"""
import sys
from pathlib import Path

UNDEFINED = "/* #undef Py_GIL_DISABLED */"
DEFINED = "#define Py_GIL_DISABLED 1"


def derive(gil_header: str) -> str:
    lines = gil_header.splitlines()
    if lines.count(UNDEFINED) != 1:
        raise ValueError(f"the header does not leave Py_GIL_DISABLED undefined once ({UNDEFINED!r})")
    if "#define WITH_MIMALLOC 1" not in lines:
        raise ValueError("the header's interpreter has no mimalloc, which a free-threaded one needs")
    return "\n".join(DEFINED if line == UNDEFINED else line for line in lines) + "\n"


def main():
    source, target = sys.argv[1:3]
    try:
        text = derive(Path(source).read_text(encoding="utf-8"))
    except ValueError as exc:
        sys.exit(f"{source}: {exc}")
    Path(target).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
