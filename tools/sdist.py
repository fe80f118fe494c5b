"""Writes the source distribution: the files git tracks, packed by scikit-build-core, plus the
yyjson 0.10.0 source that the JSON engine compiles in, so that `pip install dravik-*.tar.gz` builds
with no variable set. The yyjson files come from the verified release tarball (./dev keeps it
unpacked outside the checkout, which never holds them); its licence joins the package's licence
files. Two runs over the same commit write the same bytes: every time in the archive is the
commit's (SOURCE_DATE_EPOCH overrides it).

./dev lists the tracked files and the commit's time on the host, where git sees the repository,
and passes them in DRAVIK_TRACKED_FILES (a file, one path a line) and DRAVIK_COMMIT_TIME."""
import argparse
import os
import pathlib
import re
import shutil
import sys
import tempfile

from scikit_build_core.build import build_sdist

REPO = pathlib.Path(__file__).resolve().parents[1]
# Where CMakeLists.txt looks for the bundled source when no other is given.
BUNDLED = "third_party/yyjson-0.10.0"
YYJSON_FILES = ["src/yyjson.c", "src/yyjson.h", "LICENSE"]
LICENCES = 'license-files = ["LICENSE"]'


def yyjson_version(header):
    parts = [re.search(rf"^#define YYJSON_VERSION_{part} +(\d+)", header, re.M) for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(m[1] if m else "?" for m in parts)


def tracked_files(listing):
    """The tracked paths that exist in the work tree (a deletion not yet committed drops out)."""
    if not listing or not pathlib.Path(listing).is_file():
        sys.exit("sdist: no list of git's tracked files (DRAVIK_TRACKED_FILES): run it through ./dev sdist, "
                 "which asks git on the host")
    names = [n for n in pathlib.Path(listing).read_text().splitlines() if n]
    return [n for n in names if (REPO / n).is_file() and not (REPO / n).is_symlink()]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", type=pathlib.Path, help="folder for the .tar.gz")
    parser.add_argument("--yyjson", type=pathlib.Path, default=os.environ.get("DRAVIK_YYJSON_SOURCE"),
                        help="unpacked yyjson 0.10.0 (default: $DRAVIK_YYJSON_SOURCE)")
    args = parser.parse_args()
    if not args.yyjson or not all((args.yyjson / name).is_file() for name in YYJSON_FILES):
        sys.exit(f"sdist: no yyjson 0.10.0 source at {args.yyjson} (needs {', '.join(YYJSON_FILES)})")
    version = yyjson_version((args.yyjson / "src/yyjson.h").read_text())
    if version != "0.10.0":
        sys.exit(f"sdist: {args.yyjson} holds yyjson {version}, not 0.10.0")
    files = tracked_files(os.environ.get("DRAVIK_TRACKED_FILES"))
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or os.environ.get("DRAVIK_COMMIT_TIME")
    if not epoch:
        sys.exit("sdist: no time for the archive's members: set SOURCE_DATE_EPOCH, or run it through ./dev sdist")
    os.environ["SOURCE_DATE_EPOCH"] = epoch

    args.out.mkdir(parents=True, exist_ok=True)
    args.out = args.out.resolve()
    with tempfile.TemporaryDirectory() as staging, tempfile.TemporaryDirectory(dir=args.out) as part:
        tree = pathlib.Path(staging)
        for name in files:
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(REPO / name, tree / name)
        for name in YYJSON_FILES:
            (tree / BUNDLED / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(args.yyjson / name, tree / BUNDLED / name)
        # The bundled release is gitignored in a checkout, where its licence file does not exist.
        # (An unpacked source distribution names it already.)
        project = (tree / "pyproject.toml").read_text()
        bundled = f'license-files = ["LICENSE", "{BUNDLED}/LICENSE"]'
        if project.count(LICENCES) + project.count(bundled) != 1:
            sys.exit(f"sdist: pyproject.toml no longer says {LICENCES}")
        (tree / "pyproject.toml").write_text(project.replace(LICENCES, bundled))
        os.chdir(tree)
        name = build_sdist(part, {"sdist.include": [f"{BUNDLED}/**"]})
        shutil.move(pathlib.Path(part, name), args.out / name)
    print(args.out / name)


if __name__ == "__main__":
    main()
