"""The ThreadSanitizer reports of a `./dev check --tsan` run, sorted by where they point.

    python3 tools/tsan_reports.py FOLDER MODULE...

FOLDER holds one log file per process (TSAN_OPTIONS log_path). A report with a frame of the
project's own source in one of the MODULEs (the built _velarin and _json) is printed whole and fails
the run. One whose frames in the modules are all of the libraries linked into them (nanobind, its
hash maps, the C++ runtime's headers) is printed whole too but does not fail it: those are the
libraries' own, to be taken up with them; the others are listed by their summary line and counted.
A frame names its object file by its base name only, which the standard library's own _json
shares, so the modules are told by their build ids."""
import collections
import pathlib
import re
import subprocess
import sys

# A report runs from its WARNING line to the rule of '=' that closes it.
REPORT = re.compile(r"^WARNING: ThreadSanitizer: .*?^==================$", re.MULTILINE | re.DOTALL)
# A frame ends with its object file: "(_json.cpython-314t-x86_64-linux-gnu.so+0x1f2e) (BuildId: 88f1...)".
BUILD_ID = re.compile(r"\(BuildId: ([0-9a-f]+)\)")
# A frame's source file: "    #3 function /path/to/source.h:120 (object+0x1f2e)"; frames inlined
# into another carry no build id of their own.
SOURCE = re.compile(r"^\s+#\d+ .* (/\S+?):(?:\d+|\?) \(", re.MULTILINE)
CHECKOUT = pathlib.Path(__file__).resolve().parents[1]
SUMMARY = re.compile(r"^SUMMARY: ThreadSanitizer: (.*)$", re.MULTILINE)


SHOWN = 5


def summary_of(report):
    found = SUMMARY.search(report)
    return found.group(1) if found else report.splitlines()[0]


def build_id(path):
    notes = subprocess.run(["readelf", "-n", path], check=True, capture_output=True, text=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def of_our_source(text):
    """True when a frame is of the project's own source files, which only the modules hold."""
    return any(pathlib.Path(source).is_relative_to(CHECKOUT) for source in SOURCE.findall(text))


def main(folder, modules):
    ids = {build_id(path) for path in modules}
    ours, bundled, others = [], [], collections.Counter()
    files = sorted(pathlib.Path(folder).glob("tsan.*"))
    for path in files:
        for report in REPORT.finditer(path.read_text(errors="replace")):
            text = report.group(0)
            if not ids & set(BUILD_ID.findall(text)):
                others[summary_of(text)] += 1
            elif of_our_source(text):
                ours.append((path.name, text))
            else:
                bundled.append((path.name, text))
    # The first reports whole; every report stays in its process's log.
    for name, text in ours[:SHOWN] + bundled[:SHOWN]:
        print(f"-- {folder}/{name}\n{text}")
    for title, reports in [("in the modules' frames", collections.Counter(summary_of(text) for _, text in ours)),
                           ("in the libraries linked into the modules (not fatal)",
                            collections.Counter(summary_of(text) for _, text in bundled)),
                           ("outside the modules (not fatal)", others)]:
        if reports:
            print(f"tsan: {sum(reports.values())} report(s) {title}, by summary:")
            for summary, count in reports.most_common():
                print(f"  {count} x {summary}")
    print(f"tsan: {len(ours)} report(s) in the modules' frames, {len(bundled)} in their libraries, "
          f"{sum(others.values())} elsewhere, "
          f"from {len(files)} process log(s) in {folder}")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
