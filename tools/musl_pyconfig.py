"""pyconfig.h for musl of an interpreter release whose source is not at hand: the one configure
wrote for musl from another release's source, with every macro on which the two releases' glibc
headers differ (what the newer configure adds, drops or changes) set as the newer release's.

    python3 tools/musl_pyconfig.py GLIBC_OLD GLIBC_NEW MUSL_OLD OUT GLIBC_TRIPLE MUSL_TRIPLE

Which macros depend on the C library is thus taken from the release that was configured for musl;
what the release changed, from its own glibc header, where the glibc header's triple (a new
release's SOABI_PLATFORM) becomes the musl target's. It prints the macros it carried over."""
import re
import sys

# `#define NAME VALUE` (also `# define`, inside an #ifndef) or `/* #undef NAME */`, as configure
# writes them.
_LINE = re.compile(r"^(?:#( ?)define (\w+)(?: (.*))?|/\* #undef (\w+) \*/)$")


def macros(text):
    """Each configured macro's state: its value, or None when configure left it undefined."""
    found = {}
    for line in text.splitlines():
        m = _LINE.match(line)
        if m:
            if m.group(2):
                found[m.group(2)] = m.group(3) or ""
            else:
                found[m.group(4)] = None
    return found


def render(name, value, space=""):
    return f"/* #undef {name} */" if value is None else f"#{space}define {name} {value}".rstrip()


def derive(glibc_old, glibc_new, musl_old, glibc_triple, musl_triple):
    old, new = macros(glibc_old), macros(glibc_new)
    new = {name: value if value is None else value.replace(glibc_triple, musl_triple)
           for name, value in new.items()}
    changed = {name for name in old.keys() | new.keys() if old.get(name, None) != new.get(name, None)
               or (name in old) != (name in new)}
    out, seen = [], set()
    for line in musl_old.splitlines():
        m = _LINE.match(line)
        name = m and (m.group(2) or m.group(4))
        if name and name in changed:
            seen.add(name)
            if name in new:
                out.append(render(name, new[name], m.group(1) or ""))
            continue
        out.append(line)
    added = [render(name, new[name]) for name in sorted(changed - seen - old.keys()) if name in new]
    if added:
        # Inside the include guard, whose #endif closes the file.
        guard_end = max(i for i, line in enumerate(out) if line.startswith("#endif"))
        out[guard_end:guard_end] = ["/* Added by the newer release's configure. */", *added, ""]
    return "\n".join(out) + "\n", sorted(changed)


def main():
    glibc_old, glibc_new, musl_old, target, glibc_triple, musl_triple = sys.argv[1:7]
    texts = [open(path, encoding="utf-8").read() for path in (glibc_old, glibc_new, musl_old)]
    result, changed = derive(*texts, glibc_triple, musl_triple)
    with open(target, "w", encoding="utf-8") as f:
        f.write(result)
    print(f"musl pyconfig.h: carried over from the newer glibc header: {' '.join(changed) or 'nothing'}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
