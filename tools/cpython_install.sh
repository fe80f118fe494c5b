# shellcheck shell=bash
# Sourced by the scripts that build a CPython of our own from the archive's source inside the
# toolchain root (freethreaded_python.sh, freethreaded_tsan_python.sh, gil_python.sh): the steps
# after configure that they share. Each defines die() first.

# Builds and installs the configured tree in WORK with Debian's make at MAKE.
make_and_install() {  # WORK MAKE
  "$2" -C "$1" -j "$(nproc)" >"$1/make.log" 2>&1 || die "the build failed (log: $1/make.log)"
  "$2" -C "$1" install >"$1/install.log" 2>&1 || die "the installation failed (log: $1/install.log)"
}

# The root's packages written in Python alone (pytest, hypothesis, scikit-build-core, the peers)
# serve the interpreter PYTHON too, linked into a folder of PREFIX on its path: the root's
# compiled ones are built for the root's own interpreters and would not load there.
link_root_pure_python() {  # PYTHON PREFIX
  local site pure=$2/root-pure-python entry
  site=$("$1" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  mkdir -p "$pure"
  for entry in /usr/lib/python3/dist-packages/*; do
    [ -n "$(find "$entry" -name '*.so' -print -quit)" ] || ln -s "$entry" "$pure/"
  done
  echo "$pure" >"$site/root-pure-python.pth"
}
