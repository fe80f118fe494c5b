#!/usr/bin/env bash
# ./dev check --tsan, inside the toolchain root: the modules built by clang with -fsanitize=thread
# for the free-threaded CPython built with ThreadSanitizer, and the thread tests run on it with
# CPython's own suppressions and those of tools/tsan_suppressions.txt. Every process of the run (the stress tests' children too) writes its
# reports to a file of its own; a report with a frame in the modules fails the check, the others
# (the interpreter's, the standard library's) are listed.
#   tools/tsan_check.sh PREFIX [PYTEST ARGS]
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$1
shift
python=$prefix/bin/python3.14t
build=build-tsan
step() { printf '\n== %s\n' "$*"; }

step "ThreadSanitizer: the modules built with -fsanitize=thread by clang (log: $build.log)"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
         -DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE="$python" -DDRAVIK_STAGE_IN_BUILD=ON -DDRAVIK_STUBS=OFF \
         -DDRAVIK_EXTRA_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
       && cmake --build "$build"; } >"$build.log" 2>&1; then
  grep -E 'error|Error' -A3 "$build.log" | head -40
  echo "check --tsan: the build in $build failed (log: $build.log)" >&2
  exit 1
fi

reports=$build/reports
rm -rf "$reports"
mkdir -p "$reports"
tests=(tests/test_free_threading*.py tests/test_thread_stress.py)
step "ThreadSanitizer: ${tests[*]}"
# exitcode=0: a process with reports ends as it would without them, so that the tests judge their
# own outcome and the reports are judged here, by where they point. The root has no
# llvm-symbolizer: binutils' addr2line names the functions and lines of the frames.
status=0
# CPython's suppressions and ours (tools/tsan_suppressions.txt) in one file, as TSan reads one.
cat "$prefix/share/tsan/suppressions_free_threading.txt" tools/tsan_suppressions.txt >"$build/suppressions.txt"
TSAN_OPTIONS="suppressions=$PWD/$build/suppressions.txt:log_path=$PWD/$reports/tsan:exitcode=0:second_deadlock_stack=1:external_symbolizer_path=$(command -v addr2line)" \
  PYTHONPATH=$PWD/$build/stage:$PWD "$python" -P -m pytest -q -p no:cacheprovider -p reliability.loaded_from \
  "${tests[@]}" "$@" || status=$?
python3 tools/tsan_reports.py "$reports" "$build"/stage/dravik/_*.so || status=1
exit "$status"
