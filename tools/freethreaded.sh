# shellcheck shell=bash
# Sourced by ./dev: the free-threaded CPython of `./dev --python 3.14t`. Debian ships none, so setup
# builds CPython with --disable-gil from the same source tarball of the archive as the musl
# CPython (tools/musl.sh fetches and checks it), once, by tools/freethreaded_python.sh inside the
# toolchain root, into the cache beside the root; commands see it at FT_PYTHON_IN_ROOT, the prefix
# it was built for.

FT_PYTHON_IN_ROOT=/opt/dravik-python3.14t
# The interpreter's folder in the cache when the command runs on it (configure_freethreaded).
FT_PYTHON_DIR=

# The cache folder of an interpreter of ours, NAME-VERSION-KEY, named by what goes into it: the
# source, the recipe (SCRIPT and the steps it shares), and the root whose compilers build it and
# whose packages written in Python alone it links (a new root gets a new interpreter).
built_python_dir() {  # NAME SCRIPT
  local key
  key=$(printf '%s\n' "$CPYTHON_TARBALL" "$(root_name)" "$(sha256sum <"$HERE/$2")" \
        "$(sha256sum <"$HERE/tools/cpython_install.sh")" | sha256sum | cut -c1-16)
  echo "$CACHE/$1-$CPYTHON_VERSION-$key"
}

ft_python_dir() { built_python_dir python3.14t tools/freethreaded_python.sh; }

configure_freethreaded() {
  [ "$ARCH" = "$HOST_ARCH" ] || die "--python 3.14t runs on the machine's own architecture only"
  FT_PYTHON_DIR=$(ft_python_dir)
  PYTHON=$FT_PYTHON_IN_ROOT/bin/python3.14t
  EXTRA_MOUNTS+=(ro "$FT_PYTHON_DIR" "$FT_PYTHON_IN_ROOT")
  mark_used "$FT_PYTHON_DIR"
}

ft_python_complete() { [ -z "$FT_PYTHON_DIR" ] || [ -f "$FT_PYTHON_DIR/.complete" ]; }

# Under the setup lock (cmd_setup).
provision_ft_python() {  # DIR
  local dir=$1 cpython work=$CACHE/python3.14t-work.$$ start=$SECONDS
  local name=python3.14t prefix=$FT_PYTHON_IN_ROOT script=tools/freethreaded_python.sh
  local what="free-threaded (--disable-gil), built by the root's gcc (C only; a minute or two, once)"
  if [ -n "$FT_TSAN" ]; then
    name=python3.14t-tsan prefix=$FT_TSAN_PYTHON_IN_ROOT script=tools/freethreaded_tsan_python.sh
    what="free-threaded with ThreadSanitizer, built by the root's clang (C only; a few minutes, once)"
  fi
  remove_stale "$dir"
  cpython=$(fetch_source "$CPYTHON_TARBALL" "$CPYTHON_SHA256" "CPython $CPYTHON_VERSION's source (24 MB, once)")
  say "setup: CPython $CPYTHON_VERSION $what"
  say "  into $dir"
  unpack_source "$cpython" "$work/cpython"
  # The suite's ctypes and sqlite3 need the headers of libffi and SQLite, whose libraries the root
  # has (its own CPython's modules link them) but not their -dev packages.
  unpack_make "$work/make" libffi-dev libsqlite3-dev
  mkdir -p "$dir.tmp.$$"
  local EXTRA_MOUNTS=(rw "$dir.tmp.$$" "$prefix" rw "$work" "$MUSL_WORK_IN_ROOT")
  RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root "$script" "$MUSL_WORK_IN_ROOT/cpython" "$prefix" \
    "$MUSL_WORK_IN_ROOT/build" "$MUSL_WORK_IN_ROOT/make" \
    || { rm -rf "$dir.tmp.$$"; die "the free-threaded CPython could not be built (its logs are kept in $work/build)"; }
  rm -rf "$work"
  printf 'config=%s\nbuilt_in_seconds=%s\n' "$name" "$((SECONDS - start))" >"$dir.tmp.$$/.complete"
  mv "$dir.tmp.$$" "$dir"
  remove_unused_musl "$dir" "$name-$CPYTHON_VERSION"
  say "setup: the free-threaded CPython took $((SECONDS - start)) s"
}

# ./dev check --tsan: the same source built with ThreadSanitizer (tools/freethreaded_tsan_python.sh)
# into a folder of its own, seen at FT_TSAN_PYTHON_IN_ROOT; provision_ft_python makes it when
# FT_TSAN is set, in place of the plain interpreter.
FT_TSAN_PYTHON_IN_ROOT=/opt/dravik-python3.14t-tsan
FT_TSAN=

ft_tsan_python_dir() { built_python_dir python3.14t-tsan tools/freethreaded_tsan_python.sh; }

# The modules built with -fsanitize=thread into build-tsan/ (a folder of their own) and the thread
# tests run on that interpreter by tools/tsan_check.sh, which fails on a report in the modules.
cmd_check_tsan() {
  [ "$PYTHON_VERSION" = 3.14 ] && ! cross_building \
    || die "check --tsan takes no --python or --arch: it runs on a free-threaded CPython 3.14 of its own, built with ThreadSanitizer, on the machine's own architecture"
  FT_TSAN=1
  FT_PYTHON_DIR=$(ft_tsan_python_dir)
  EXTRA_MOUNTS+=(ro "$FT_PYTHON_DIR" "$FT_TSAN_PYTHON_IN_ROOT")
  cmd_setup
  mark_used "$FT_PYTHON_DIR"
  note_remapped
  in_root tools/tsan_check.sh "$FT_TSAN_PYTHON_IN_ROOT" "$@"
}
