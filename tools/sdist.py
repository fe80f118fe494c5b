"""Writes the source distribution: the checkout as scikit-build-core packs it, plus the yyjson 0.10.0
source that the JSON engine compiles in, so that `pip install dravik-*.tar.gz` builds with no
variable set. The yyjson files come from the verified release tarball (./dev keeps it unpacked
outside the checkout, which never holds them)."""
import argparse
import io
import os
import pathlib
import re
import shutil
import sys
import tarfile
import tempfile

from scikit_build_core.build import build_sdist

REPO = pathlib.Path(__file__).resolve().parents[1]
# Where CMakeLists.txt looks for the bundled source when no other is given.
BUNDLED = "third_party/yyjson-0.10.0"
YYJSON_FILES = ["src/yyjson.c", "src/yyjson.h", "LICENSE"]


def yyjson_version(header):
    parts = [re.search(rf"^#define YYJSON_VERSION_{part} +(\d+)", header, re.M) for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(m[1] if m else "?" for m in parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("out", type=pathlib.Path, help="folder for the .tar.gz")
    parser.add_argument("--yyjson", type=pathlib.Path, default=os.environ.get("DRAVIK_YYJSON_SOURCE"),
                        help="unpacked yyjson 0.10.0 (default: $DRAVIK_YYJSON_SOURCE)")
    args = parser.parse_args()
    if not args.yyjson or not all((args.yyjson / name).is_file() for name in YYJSON_FILES):
        sys.exit(f"sdist: no yyjson 0.10.0 source at {args.yyjson} (needs {', '.join(YYJSON_FILES)})")
    version = yyjson_version((args.yyjson / "src/yyjson.h").read_text())
    if version != "0.10.0":
        sys.exit(f"sdist: {args.yyjson} holds yyjson {version}, not 0.10.0")

    args.out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as plain_dir:
        os.chdir(REPO)
        name = build_sdist(plain_dir)
        # The same archive with yyjson's files added under the package's top folder.
        with tarfile.open(pathlib.Path(plain_dir) / name) as plain, \
                tempfile.NamedTemporaryFile(dir=args.out, suffix=".part", delete=False) as part:
            members = plain.getmembers()
            top = members[0].name.split("/")[0]
            with tarfile.open(fileobj=part, mode="w:gz", format=tarfile.PAX_FORMAT) as bundle:
                for member in members:
                    bundle.addfile(member, plain.extractfile(member) if member.isfile() else None)
                for file in YYJSON_FILES:
                    data = (args.yyjson / file).read_bytes()
                    info = tarfile.TarInfo(f"{top}/{BUNDLED}/{file}")
                    info.size, info.mode, info.mtime = len(data), 0o644, members[0].mtime
                    bundle.addfile(info, io.BytesIO(data))
        os.chmod(part.name, 0o644)
        shutil.move(part.name, args.out / name)
    print(args.out / name)


if __name__ == "__main__":
    main()
