#!/usr/bin/env bash
# Builds the fuzzing flavour of both modules and the libFuzzer driver (clang, ASan + UBSan), then
# runs one fuzz target, or all of them, for a bounded time. Runs inside the toolchain root.
#   reliability/fuzz.sh TARGET|all [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(loads dumps field_plan field_plan_json row_plan)
which=${1:?usage: reliability/fuzz.sh TARGET|all [SECONDS]}
seconds=${2:-60}
case " ${TARGETS[*]} all " in
  *" $which "*) ;;
  *) echo "fuzz: unknown target: $which; give one of: ${TARGETS[*]} all" >&2; exit 2 ;;
esac
build=build-fuzz
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

if ! { CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DDRAVIK_STAGE_IN_BUILD=ON -DDRAVIK_STUBS=OFF -DDRAVIK_EXTRA_FLAGS="-fsanitize=fuzzer-no-link $sanitize" \
       && cmake --build $build; } >$build.log 2>&1; then
  grep -E 'error|Error' -A3 $build.log | head -40
  echo "fuzz: the build in $build failed (log: $build.log)" >&2
  exit 1
fi
if [ reliability/fuzz/driver.cpp -nt $build/fuzz-driver ] || [ ! -x $build/fuzz-driver ]; then
  # shellcheck disable=SC2046
  clang++ -O1 -g -fsanitize=fuzzer $sanitize reliability/fuzz/driver.cpp -o $build/fuzz-driver \
    $(python3.14-config --includes) $(python3.14-config --ldflags --embed)
fi

run_target() {
  local name=$1 corpus=$build/corpus/$1 crashes=$build/crashes/$1
  rm -rf "$crashes"; mkdir -p "$corpus" "$crashes"
  PYTHONPATH=$PWD/$build/stage:$PWD python3 -P -m reliability.fuzz_seeds "$name" "$corpus"
  echo "fuzz target $name: ${seconds}s"
  DRAVIK_FUZZ_TARGET=fuzz_$name PYTHONPATH=$PWD/$build/stage:$PWD PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    $build/fuzz-driver -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
      -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus" 2>&1 \
    | grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)|ERROR|SUMMARY|fuzz driver|Traceback|Error' \
    || true
  # libFuzzer's exit status is lost in the pipe: a saved artifact is the failure signal.
  if compgen -G "$crashes/*" >/dev/null; then
    echo "fuzz target $name found failing inputs: $(ls "$crashes")" >&2
    return 1
  fi
}

if [ "$which" = all ]; then
  for name in "${TARGETS[@]}"; do run_target "$name"; done
else
  run_target "$which"
fi
