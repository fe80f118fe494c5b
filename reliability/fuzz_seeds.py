"""Writes the seed corpus of one fuzz target: the conformance files and a benchmark document for
the decoder, and fixed byte patterns for the generators of the other targets."""
import hashlib
import pathlib
import random
import sys

SHARED = pathlib.Path(__file__).resolve().parents[2] / "shared"


def seeds(target):
    if target == "loads":
        if not SHARED.is_dir():
            # The fuzzer still runs, from an empty corpus: slower to reach deep inputs, not wrong.
            print(f"fuzz seeds: no shared data at {SHARED}, the loads target starts without seeds",
                  file=sys.stderr)
            return
        yield from (p.read_bytes() for p in sorted((SHARED / "conformance" / "jsontestsuite").glob("*.json")))
        yield (SHARED / "corpora" / "github_events.json").read_bytes()
        return
    rng = random.Random(target)
    for size in (8, 32, 128, 512, 2048):
        for _ in range(8):
            yield bytes(rng.randrange(256) for _ in range(size))


def main(target, out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for seed in seeds(target):
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


if __name__ == "__main__":
    main(*sys.argv[1:])
