#!/usr/bin/env bash
# The reliability checks, run inside the toolchain root by `./dev check`: the test suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the refleak hunt on the debug interpreter,
# thread-exit memory, and a bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${1:-60}
# Tests that check the checkout's own build products (wheel, stubs) or make a build of their own
# run in the plain suite only.
SUITE_ARGS=(-q -p no:cacheprovider --deselect tests/test_packaging.py --deselect tests/test_stubs.py
            --deselect tests/test_public_fallbacks.py)

stage_build() {  # dir, extra cmake args...
  local dir=$1; shift
  if ! { cmake -S . -B "$dir" -G Ninja -DDRAVIK_STAGE_IN_BUILD=ON -DDRAVIK_STUBS=OFF "$@" \
         && cmake --build "$dir"; } >"$dir.log" 2>&1; then
    grep -E 'error|Error' -A3 "$dir.log" | head -40
    echo "check: the build in $dir failed (log: $dir.log)" >&2
    exit 1
  fi
}

step() { printf '\n== %s\n' "$*"; }

# Python-level capture only: a sanitizer's report goes to file descriptor 2 as the process dies,
# and must not vanish with pytest's captured output.
step "sanitizers: test suite under ASan + UBSan (no recovery), interpreter allocator = malloc"
stage_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDRAVIK_EXTRA_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
PYTHONPATH=$PWD/build-asan/stage:$PWD PYTHONMALLOC=malloc \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  python3 -P -m pytest "${SUITE_ARGS[@]}" --capture=sys -p reliability.loaded_from

# The debug build also keeps the assertions on the invariants the hot paths rely on, and must
# compile cleanly with every implicit narrowing reported.
step "leaks: every engine test repeated on the debug interpreter (total refcount and memory blocks), assertions on"
stage_build build-debug -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE=/usr/bin/python3.14d \
  -DDRAVIK_WARNING_FLAGS="-Wconversion" -DDRAVIK_LEAK_WARNINGS=ON
# The engines' own test modules; tests that watch memory over 100,000 calls check leaks themselves.
ENGINE_TESTS=(tests/test_velarin_module.py tests/test_uuid_fast_path.py tests/test_convert.py
              tests/test_field_plan*.py tests/test_row_*.py tests/test_json_*.py)
PYTHONPATH=$PWD/build-debug/stage:$PWD \
  python3.14d -P -m pytest -q -p no:cacheprovider -p reliability.loaded_from -p reliability.refleak_plugin \
    -k "not memory_stays_flat" "${ENGINE_TESTS[@]}"

step "leaks: 10,000 threads that each call dumps, loads and execute_json once leave memory flat"
PYTHONPATH=$PWD/build-debug/stage:$PWD python3.14d -P -m reliability.thread_exit_memory

if [ -d reliability/fuzz ]; then
  step "fuzzing: every target for ${FUZZ_SECONDS}s"
  reliability/fuzz.sh all "$FUZZ_SECONDS"
fi
