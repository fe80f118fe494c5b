# shellcheck shell=bash
# Sourced by ./dev: CPython 3.14 with the GIL, built from the same source tarball as the
# free-threaded 3.14t (tools/freethreaded.sh) by tools/gil_python.sh, once, into the cache beside
# the root. `./dev --python 3.14t bench --only threads` builds the modules for it, staged in
# their own build folder, and sets each entry's one-thread figure on 3.14t against this
# interpreter's: the cost of running without the GIL, with every other difference left out (the
# root's python3.14 is another release, built with other options).

GIL_PYTHON_IN_ROOT=/opt/dravik-python3.14-gil
GIL_BUILD_DIR=build-py3.14-gil

gil_python_dir() { built_python_dir python3.14-gil tools/gil_python.sh; }

# Builds the interpreter if the cache lacks it, under the setup lock, as setup builds 3.14t.
setup_gil_python() {
  cmd_setup
  local dir
  dir=$(gil_python_dir)
  mark_used "$dir"
  [ -f "$dir/.complete" ] && return 0
  exec 8>>"$CACHE/setup.lock"
  if ! flock -n 8; then
    say "waiting for another ./dev setup to finish"
    flock 8
  fi
  if [ ! -f "$dir/.complete" ]; then
    local cpython work=$CACHE/python3.14-gil-work.$$ start=$SECONDS
    remove_stale "$dir"
    cpython=$(fetch_source "$CPYTHON_TARBALL" "$CPYTHON_SHA256" "CPython $CPYTHON_VERSION's source (24 MB, once)")
    say "setup: CPython $CPYTHON_VERSION with the GIL, the free-threaded build's yardstick (a minute or two, once)"
    say "  into $dir"
    unpack_source "$cpython" "$work/cpython"
    unpack_make "$work/make"
    mkdir -p "$dir.tmp.$$"
    # This process holds the lock: the setup that in_root starts must not wait for it.
    local SETUP_HELD=1 EXTRA_MOUNTS=(rw "$dir.tmp.$$" "$GIL_PYTHON_IN_ROOT" rw "$work" "$MUSL_WORK_IN_ROOT")
    RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root tools/gil_python.sh "$MUSL_WORK_IN_ROOT/cpython" "$GIL_PYTHON_IN_ROOT" \
      "$MUSL_WORK_IN_ROOT/build" "$MUSL_WORK_IN_ROOT/make" \
      || { rm -rf "$dir.tmp.$$"; die "the GIL CPython could not be built (its logs are kept in $work/build)"; }
    rm -rf "$work"
    printf 'config=python3.14-gil\nbuilt_in_seconds=%s\n' "$((SECONDS - start))" >"$dir.tmp.$$/.complete"
    mv "$dir.tmp.$$" "$dir"
    remove_unused_musl "$dir" "python3.14-gil-$CPYTHON_VERSION"
    say "setup: the GIL CPython took $((SECONDS - start)) s"
  fi
  exec 8>&-
}

# The modules built for that interpreter, staged in GIL_BUILD_DIR (the checkout's dravik/ holds
# the root's 3.14 modules, of the same file names); prints the staged folder inside the root.
build_gil_baseline() {
  setup_gil_python
  local EXTRA_MOUNTS=("${EXTRA_MOUNTS[@]}" ro "$(gil_python_dir)" "$GIL_PYTHON_IN_ROOT")
  # shellcheck disable=SC2016
  PYTHON_BIN_DIR= in_root bash -c 'cmake -S . -B "$0" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$1" -DDRAVIK_STAGE_IN_BUILD=ON -DDRAVIK_STUBS=OFF >/dev/null && cmake --build "$0" >/dev/null' \
    "$GIL_BUILD_DIR" "$GIL_PYTHON_IN_ROOT/bin/python3.14" >"$HERE/$GIL_BUILD_DIR.log" 2>&1 \
    || { tail -30 "$HERE/$GIL_BUILD_DIR.log" >&2; die "the modules for the GIL CPython failed to build (log: $GIL_BUILD_DIR.log)"; }
  echo "$(checkout_in_root)/$GIL_BUILD_DIR/stage"
}

# ./dev --python 3.14t bench: as on any interpreter, the threads group also given the GIL build
# and its modules. The peers this interpreter lacks (the root's compiled ones are built for its
# GIL interpreter) show as missing, with the reason.
cmd_freethreaded_bench() {
  note_missing_shared
  cmd_build
  local stage
  stage=$(build_gil_baseline)
  local EXTRA_MOUNTS=("${EXTRA_MOUNTS[@]}" ro "$(gil_python_dir)" "$GIL_PYTHON_IN_ROOT")
  # Named in the environment, not as arguments: --reach-paths would mount the host's folders of
  # absolute paths given as arguments over the interpreter's.
  in_root --reach-paths env DRAVIK_GIL_PYTHON="$GIL_PYTHON_IN_ROOT/bin/python3.14" DRAVIK_GIL_STAGE="$stage" \
    python3 -m benchmarks "$@"
}
