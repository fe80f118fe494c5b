#!/usr/bin/env bash
# Stages the Release build three ways for a comparison with benchmarks.builds: as it is (base),
# link-time optimised (lto), and link-time plus profile-guided optimised (pgo), the profile
# trained on the benchmark workloads and the engine tests. Run inside the toolchain root:
#   ./dev run tools/optimised_builds.sh [DIR]      (DIR: build-variants by default)
set -euo pipefail
cd "$(dirname "$0")/.."

DIR=$(mkdir -p "${1:-build-variants}" && cd "${1:-build-variants}" && pwd)
PROFILE=$DIR/profile

stage() {  # name, extra cmake args...
  local name=$1; shift
  local started=$SECONDS
  if ! { cmake -S . -B "$DIR/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_STAGE_IN_BUILD=ON \
           -DDRAVIK_STUBS=OFF "$@" && cmake --build "$DIR/$name"; } >"$DIR/$name.log" 2>&1; then
    grep -E 'error|Error|warning' -A3 "$DIR/$name.log" | head -40
    echo "optimised_builds: the build of $name failed (log: $DIR/$name.log)" >&2
    exit 1
  fi
  echo "$name: built in $((SECONDS - started)) s"
}

# The profile's file names are the object paths relative to each build folder, so the
# instrumented build and the optimised one can live in different folders.
profile_flags() {  # generate|use, build folder
  echo "-fprofile-$1 -fprofile-dir=$PROFILE -fprofile-prefix-path=$2"
}

stage base
stage lto -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON

rm -rf "$PROFILE"
stage pgo-train -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
  -DDRAVIK_EXTRA_FLAGS="$(profile_flags generate "$DIR/pgo-train") -fprofile-update=atomic"
started=$SECONDS
# The training: every timed workload of the suite that runs our code, then the engine tests.
PYTHONPATH=$DIR/pgo-train/stage:$PWD python3 -P -m benchmarks --quick --only json \
  --only request-size --only validation --only hydration --only request --out "$DIR/pgo-train/bench" \
  >"$DIR/pgo-train/bench.log"
PYTHONPATH=$DIR/pgo-train/stage:$PWD python3 -P -m pytest -q -p no:cacheprovider \
  -p reliability.loaded_from --deselect tests/test_packaging.py --deselect tests/test_stubs.py \
  --deselect tests/test_public_fallbacks.py --deselect tests/test_dev.py >"$DIR/pgo-train/tests.log"
echo "pgo-train: trained in $((SECONDS - started)) s ($(find "$PROFILE" -name '*.gcda' | wc -l) profiles)"

# Code the training never ran keeps its usual optimisation in pgo; in pgo-cold it is optimised
# for size, as GCC does by default.
stage pgo -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
  -DDRAVIK_EXTRA_FLAGS="$(profile_flags use "$DIR/pgo") -fprofile-partial-training"
stage pgo-cold -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
  -DDRAVIK_EXTRA_FLAGS="$(profile_flags use "$DIR/pgo-cold")"
echo "compare: python3 -P -m benchmarks.builds base=$DIR/base/stage again=$DIR/base/stage" \
     "lto=$DIR/lto/stage pgo=$DIR/pgo/stage pgo-cold=$DIR/pgo-cold/stage"
