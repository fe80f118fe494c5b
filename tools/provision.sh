# shellcheck shell=bash
# The toolchain root behind ./dev: a Debian testing tree provisioned with mmdebstrap, cached in
# the invoking user's cache, and entered through a mount namespace (root) or a user namespace
# (anyone else). Sourced by ./dev; everything here runs on the host.
#
# Commands for ./dev: cmd_setup (provision once), in_root CMD... (run CMD inside the root),
# host_folders ARGS... (the host folders that absolute paths among ARGS need inside the root).

# Everything the project builds, tests, packages and benchmarks with (auditwheel and patchelf
# check and tag the wheels). yyjson comes from trixie on purpose: release 0.10 words the parse
# errors exactly as the decoder reports them.
PACKAGES=(
  python3 python3-dev python3.14-dbg python3.15-dev nanobind-dev g++ clang lld cmake ninja-build
  python3-pytest python3-hypothesis python3-scikit-build-core python3-pip python3-venv python3.15-venv
  python3-auditwheel patchelf
  python3-orjson python3-msgspec python3-ujson python3-pydantic python3-rapidjson
  python3-sqlalchemy python3-matplotlib python3-mypy xz-utils
  libclang-rt-dev valgrind gdb
  libyyjson-dev/trixie
)
SUITE=forky

# The Debian mirror comes from the machine's own apt sources (deb822 or one-line form), so a
# machine behind a local mirror uses it too; DRAVIK_DEBIAN_MIRROR overrides it.
host_debian_mirror() {
  local files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  local uri
  uri=$(cat "${files[@]}" 2>/dev/null | awk '
      /^[[:space:]]*#/ { next }
      $1 == "URIs:" { for (i = 2; i <= NF; i++) print $i; next }
      $1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }
    ' | grep -v -e '-security' -e 'security\.' | head -1)
  printf '%s\n' "${uri%/}"
}
MIRROR=${DRAVIK_DEBIAN_MIRROR:-$(host_debian_mirror)}
SOURCES=("deb $MIRROR $SUITE main" "deb $MIRROR trixie main")

# Each user has a cache of their own; root's is the one every root-run checkout shares.
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/dravik-dev
HOST_ARCH=$(dpkg --print-architecture 2>/dev/null || uname -m)

# A root is named by what goes into it, so a new package list gets a new root. The host's own
# architecture keeps the plain name that existing roots carry; another one is part of the name.
root_key() {  # [ARCH]
  local arch=${1:-$HOST_ARCH}
  {
    printf '%s\n' "$SUITE" "${SOURCES[@]}" "${PACKAGES[@]}"
    [ "$arch" = "$HOST_ARCH" ] || echo "$arch"
  } | sha256sum | cut -c1-16
}
root_name() {  # [ARCH]
  local arch=${1:-$HOST_ARCH}
  if [ "$arch" = "$HOST_ARCH" ]; then echo "root-$(root_key)"; else echo "root-$arch-$(root_key "$arch")"; fi
}
# What a root was made for, written into its .complete marker: a newer root replaces only an
# older one of the same configuration, never a root made for another architecture.
root_config() {  # [ARCH]
  echo "config=${1:-$HOST_ARCH}"
}
ROOT=$CACHE/$(root_name "$HOST_ARCH")
# The sysroot of the wheels of the target machine, when a command needs it (./dev wheel).
WHEEL_SYSROOT=
# More folders a command needs inside the root, as (rw|ro, host path, path in root) triples.
EXTRA_MOUNTS=()

# yyjson is compiled into the JSON engine from this exact release, taken from the archive's pool
# and checked against its digest; it lives in the cache, never in the checkout.
YYJSON_TARBALL=pool/main/y/yyjson/yyjson_0.10.0+ds.orig.tar.xz
YYJSON_SHA256=ae6fde69a193e10afab426ef13f113d6903446405f9db9ee98bfb572bd6c961a
YYJSON_SRC=$CACHE/yyjson-0.10.0
YYJSON_IN_ROOT=/usr/local/src/yyjson-0.10.0

die() { echo "dev: $*" >&2; exit 1; }
say() { echo "dev: $*" >&2; }

is_root_user() { [ "$(id -u)" = 0 ]; }

# A user enters the root as its root through a user namespace that maps their own id to 0 and
# their subordinate ids (/etc/subuid) to the ids above, the namespace in which the root was
# unpacked. Files written into the checkout thus belong to the user.
as_root_in_userns() {
  unshare --map-auto --map-root-user "$@"
}

# Why this user cannot have the namespaces ./dev needs, and what to do; nothing when they can.
userns_problem() {
  local clone=/proc/sys/kernel/unprivileged_userns_clone max=/proc/sys/user/max_user_namespaces
  local apparmor=/proc/sys/kernel/apparmor_restrict_unprivileged_userns
  if ! unshare --user --map-root-user true 2>/dev/null; then
    if [ "$(cat "$clone" 2>/dev/null)" = 0 ]; then
      echo "this kernel forbids unprivileged user namespaces (kernel.unprivileged_userns_clone = 0); an administrator enables them with: sudo sysctl -w kernel.unprivileged_userns_clone=1"
    elif [ "$(cat "$max" 2>/dev/null)" = 0 ]; then
      echo "user namespaces are switched off (user.max_user_namespaces = 0); an administrator enables them with: sudo sysctl -w user.max_user_namespaces=15000"
    else
      echo "this system refuses to create a user namespace (a container or security policy, such as seccomp, forbids it)"
    fi
  elif [ "$(cat "$apparmor" 2>/dev/null)" = 1 ] \
      && ! unshare --user --map-root-user --mount mount -t tmpfs tmpfs /tmp 2>/dev/null; then
    echo "AppArmor restricts unprivileged user namespaces (kernel.apparmor_restrict_unprivileged_userns = 1); an administrator lifts it with: sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0"
  elif ! command -v newuidmap >/dev/null || ! command -v newgidmap >/dev/null; then
    echo "newuidmap and newgidmap are missing; an administrator installs them with: sudo apt-get install uidmap"
  elif ! unshare --help 2>/dev/null | grep -q -- --map-auto; then
    echo "this unshare (util-linux $(unshare --version | awk '{print $NF}')) cannot map subordinate ids (--map-auto needs util-linux 2.38 or newer)"
  elif ! as_root_in_userns true 2>/dev/null; then
    local me
    me=$(id -un)
    echo "$me has no subordinate ids in /etc/subuid and /etc/subgid; an administrator adds them with: sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $me"
  fi
}

check_user_can_enter() {
  is_root_user && return 0
  local problem
  problem=$(userns_problem)
  [ -z "$problem" ] || die "a user runs ./dev through user namespaces, but $problem. Or run it as root: sudo ./dev $COMMAND_LINE"
}

# Mount points below DIR, deepest first (the kernel escapes blanks in /proc/self/mounts).
mounts_below() {
  local target
  awk '{ print $2 }' /proc/self/mounts | while IFS= read -r target; do
    target=$(printf '%b' "$target")
    case $target in "$1"/*) printf '%s\n' "$target" ;; esac
  done | sort -r
}

# Removes a root, whole or partial, without ever crossing into another file system. Older
# versions of this script provisioned outside a mount namespace and could leave /proc, /sys and
# /dev mounted in a partial root: those are unmounted first. A user's root holds files of their
# subordinate ids, which only the user namespace may delete.
remove_root() {
  if is_root_user; then
    local target
    while IFS= read -r target; do
      umount --recursive --lazy "$target" 2>/dev/null || true
    done < <(mounts_below "$1")
    rm -rf --one-file-system "$1"
  else
    as_root_in_userns rm -rf --one-file-system "$1"
  fi
}

# Runs a program of the root without entering it fully (no mounts): unpacking with its xz.
root_exec() {
  if is_root_user; then chroot "$ROOT" "$@"; else as_root_in_userns chroot "$ROOT" "$@"; fi
}

# mmdebstrap's steps, then apt's and dpkg's work as counts of packages fetched, unpacked and set
# up: one updating line on a terminal, a line every 200 packages otherwise.
setup_progress() {  # LOG
  local line fetched=0 unpacked=0 configured=0 tty='' what='' shown=''
  [ -t 2 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$1"
    case $line in
      I:*|E:*|Fetched*)
        [ "$line" = "$shown" ] && continue
        shown=$line
        [ -n "$tty" ] && printf '\r\033[K' >&2
        printf 'dev:   %s\n' "${line#[IE]: }" >&2
        continue ;;
      Get:*) fetched=$((fetched + 1)); what=$(awk '{print $5, $7, $8, $9}' <<<"$line") ;;
      "Unpacking "*) unpacked=$((unpacked + 1)); what=${line#Unpacking } ;;
      "Setting up "*) configured=$((configured + 1)); what=${line#Setting up } ;;
      *) continue ;;
    esac
    if [ -n "$tty" ]; then
      printf '\r\033[Kdev:   packages fetched %d, unpacked %d, set up %d: %.40s' \
        "$fetched" "$unpacked" "$configured" "$what" >&2
    elif [ $(((fetched + unpacked + configured) % 200)) = 0 ]; then
      printf 'dev:   packages fetched %d, unpacked %d, set up %d\n' "$fetched" "$unpacked" "$configured" >&2
    fi
  done
  [ -z "$tty" ] || printf '\r\033[K' >&2
}

ensure_mmdebstrap() {
  command -v mmdebstrap >/dev/null && return 0
  is_root_user || die "mmdebstrap is missing; an administrator installs it with: sudo apt-get install mmdebstrap uidmap"
  say "installing mmdebstrap from the host's Debian archive"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap) >"$CACHE/apt.log" 2>&1 \
    || die "could not install mmdebstrap from the host's archive (see $CACHE/apt.log)"
}

# Partial trees of DIR's interrupted runs are never trusted. The setup lock is held, so none of
# them belongs to a running setup.
remove_stale() {  # DIR
  local stale
  for stale in "$1".tmp.*; do
    if [ -e "$stale" ]; then remove_root "$stale"; fi
  done
}

# Runs mmdebstrap into TMP with OPTIONS for SUITE from SOURCES, its steps shown by setup_progress
# and kept in LOG. Returns once TMP holds CHECK (a path inside it); otherwise TMP is removed and
# the cause is named.
run_mmdebstrap() {  # TMP LOG CHECK SUITE OPTIONS... -- SOURCES...
  local tmp=$1 log=$2 check=$3 suite=$4 options=()
  shift 4
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  : >"$log"
  trap 'trap - INT TERM; echo >&2; remove_root "$tmp"; remove_root "$tmp.work"
        die "setup interrupted: the partial tree is removed (log: $log)"' INT TERM
  options=(--verbose --aptopt='Acquire::Check-Valid-Until "false"' "${options[@]}" "$suite")
  local status=0
  if is_root_user; then
    # A mount namespace of its own: whatever mmdebstrap mounts inside the partial root
    # disappears with it, even when the setup is killed.
    unshare --mount --propagation private -- \
      mmdebstrap --mode=root "${options[@]}" "$tmp" "$@" 2>&1 | setup_progress "$log" || status=$?
  else
    # Unshare mode owns the files by the user's subordinate ids from the first one on; unpacked
    # in the namespace that ./dev enters, the root's own files belong to the user instead. Its
    # working tree goes next to the partial root: /tmp may be a small tmpfs.
    mkdir "$tmp" "$tmp.work"
    ( TMPDIR=$tmp.work mmdebstrap --mode=unshare "${options[@]}" - "$@" \
        | as_root_in_userns tar -C "$tmp" --numeric-owner -xpf - --exclude='./dev/*' ) 2>&1 | setup_progress "$log" || status=$?
    remove_root "$tmp.work"
  fi
  trap - INT TERM
  if [ "$status" != 0 ] || ! [ -e "$tmp/$check" ]; then
    remove_root "$tmp"
    [ "$status" -gt 128 ] && die "setup interrupted: the partial tree is removed (log: $log)"
    if grep -qE 'Could not resolve|Failed to fetch|Temporary failure|Unable to connect|Connection failed' "$log"; then
      die "mmdebstrap cannot reach the Debian archive at $MIRROR (see $log; DRAVIK_DEBIAN_MIRROR sets another)"
    elif grep -qiE 'No space left' "$log"; then
      die "no disk space left while provisioning $tmp (see $log)"
    elif [ "$status" = 0 ]; then
      die "mmdebstrap left no $check in $tmp (see $log)"
    fi
    die "mmdebstrap failed: $(grep -E '^E:' "$log" | head -1) (see $log)"
  fi
}

# Provisions ROOT for ARCH with PACKAGES: the toolchain root, or a foreign architecture's root.
provision_root() {  # ROOT ARCH PACKAGES...
  local root=$1 arch=$2 free_kb
  shift 2
  free_kb=$(df -Pk "$CACHE" | awk 'NR==2 {print $4}')
  [ "$free_kb" -ge 3000000 ] || die "no disk space: the toolchain root needs about 3 GB free in $CACHE ($((free_kb / 1024)) MB free)"
  ensure_mmdebstrap
  remove_stale "$root"
  local tmp=$root.tmp.$$ log=$CACHE/mmdebstrap-${root##*/root-}.log
  local include
  include=$(IFS=,; echo "$*")
  say "setup 1/2: the $arch root: Debian $SUITE with $# packages and what they need" \
      "(about 450 MB fetched from $MIRROR, 3 GB on disk; a few minutes, once)"
  say "  into $root (log: $log)"
  run_mmdebstrap "$tmp" "$log" usr/bin/python3 "$SUITE" --variant=apt --arch="$arch" --include="$include" \
    -- "${SOURCES[@]}"
  root_config "$arch" >"$tmp/.complete"
  mv "$tmp" "$root"
  remove_unused_roots "$root" "$arch"
  say "setup 1/2: done"
}

# Older roots of the same configuration were provisioned for another package list. A checkout of
# another branch may still enter one (it shares the cache), so an older root goes only once it
# has been unused for a week: every entry renews its .last-used stamp, and a root entered only by
# an older ./dev counts from its marker. Roots without a configuration in their marker were made
# by an older ./dev still and are left alone.
ROOT_UNUSED_MINUTES=$((7 * 24 * 60))
remove_unused_roots() {  # NEW_ROOT ARCH
  local old stamp
  for old in "$CACHE"/root-*; do
    if [ "$old" = "$1" ] || ! grep -sqxF "$(root_config "$2")" "$old/.complete"; then continue; fi
    stamp=$old/.last-used
    [ -f "$stamp" ] || stamp=$old/.complete
    if [ -n "$(find "$stamp" -mmin +"$ROOT_UNUSED_MINUTES")" ]; then
      remove_root "$old"
    else
      say "  an older $2 root stays while another checkout may use it (removed once unused for a week): $old"
    fi
  done
}

# Marks a root as in use (see remove_unused_roots).
mark_used() {  # ROOT
  touch "$1/.last-used" 2>/dev/null || true
}

# The wheels' sysroot: Debian bullseye's C library (glibc 2.31) and GCC 10's C++ runtime, which
# the wheels link in, so that they ask for no symbol newer than that release has and load on
# glibc 2.28 and newer (manylinux_2_28). The compilers stay the toolchain root's. Nothing in it
# runs, so its packages are unpacked, not installed (mmdebstrap's extract variant): seconds, with
# no emulation for arm64 either.
SYSROOT_SUITE=bullseye
SYSROOT_PACKAGES=(libc6-dev libstdc++-10-dev)
SYSROOT_GLIBC=2.31
SYSROOT_GCC=10
gnu_triple() {  # ARCH
  case $1 in amd64) echo x86_64-linux-gnu ;; arm64) echo aarch64-linux-gnu ;; *) die "no GNU triple for $1" ;; esac
}
sysroot_dir() {  # ARCH
  local key
  key=$(printf '%s\n' "$SYSROOT_SUITE" "deb $MIRROR $SYSROOT_SUITE main" "${SYSROOT_PACKAGES[@]}" "$1" \
        | sha256sum | cut -c1-16)
  echo "$CACHE/sysroot-$SYSROOT_SUITE-$1-$key"
}

provision_sysroot() {  # DIR ARCH
  local dir=$1 arch=$2 triple need link target
  triple=$(gnu_triple "$arch")
  ensure_mmdebstrap
  remove_stale "$dir"
  local tmp=$dir.tmp.$$ log=$CACHE/mmdebstrap-${dir##*/}.log
  say "setup: the wheels' $arch sysroot: Debian $SYSROOT_SUITE's C library (glibc $SYSROOT_GLIBC) and" \
      "GCC $SYSROOT_GCC's C++ runtime (about 30 MB fetched from $MIRROR, 125 MB on disk; seconds, once)"
  say "  into $dir (log: $log)"
  run_mmdebstrap "$tmp" "$log" "lib/$triple/libc-$SYSROOT_GLIBC.so" "$SYSROOT_SUITE" --variant=extract \
    --arch="$arch" --include="$(IFS=,; echo "${SYSROOT_PACKAGES[*]}")" -- "deb $MIRROR $SYSROOT_SUITE main"
  for need in "usr/include/c++/$SYSROOT_GCC/vector" "usr/include/$triple/bits/libc-header-start.h" \
              "usr/lib/gcc/$triple/$SYSROOT_GCC/libstdc++.a" "usr/lib/gcc/$triple/$SYSROOT_GCC/libgcc_eh.a" \
              "usr/lib/$triple/libc.so" "usr/lib/$triple/crti.o"; do
    [ -e "$tmp/$need" ] || { remove_root "$tmp"; die "the $arch sysroot lacks $need (see $log)"; }
  done
  # The linkers look inside the sysroot for what its absolute links name.
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -s -m --relative-to="$(dirname "$link")" "$tmp$target")" "$link"
  done < <(find "$tmp/lib" "$tmp/lib64" "$tmp/usr" -type l -lname '/*' -print0 2>/dev/null)
  echo "config=sysroot-$arch" >"$tmp/.complete"
  mv "$tmp" "$dir"
}

fetch_yyjson() {
  local tarball=$CACHE/yyjson_0.10.0+ds.orig.tar.xz tmp=$YYJSON_SRC.tmp
  if ! { [ -f "$tarball" ] && sha256sum -c --status <<<"$YYJSON_SHA256  $tarball"; }; then
    say "setup 2/2: yyjson 0.10.0's source (about 1 MB) from $MIRROR/$YYJSON_TARBALL"
    /usr/lib/apt/apt-helper download-file "$MIRROR/$YYJSON_TARBALL" "$tarball.part" >"$CACHE/yyjson.log" 2>&1 \
      || die "could not fetch $MIRROR/$YYJSON_TARBALL (see $CACHE/yyjson.log; DRAVIK_DEBIAN_MIRROR sets another mirror)"
    sha256sum -c --status <<<"$YYJSON_SHA256  $tarball.part" \
      || { rm -f "$tarball.part"; die "$MIRROR/$YYJSON_TARBALL does not have the expected sha256 $YYJSON_SHA256"; }
    mv "$tarball.part" "$tarball"
  fi
  rm -rf "$tmp"
  mkdir -p "$tmp"
  # The root's xz does the unpacking, so the host needs none.
  root_exec xz -dc <"$tarball" | tar -x -C "$tmp" --strip-components=1 \
    || die "could not unpack $tarball"
  [ -f "$tmp/src/yyjson.c" ] && [ -f "$tmp/LICENSE" ] || die "$tarball lacks src/yyjson.c or LICENSE"
  touch "$tmp/.complete"
  rm -rf "$YYJSON_SRC"
  mv "$tmp" "$YYJSON_SRC"
}

# Set while this process holds the setup lock: what the setup runs in the root needs no setup.
SETUP_HELD=

cmd_setup() {
  [ -z "$SETUP_HELD" ] || return 0
  check_user_can_enter
  ! cross_building || ensure_emulation
  [ -f "$ROOT/.complete" ] && [ -f "$RUN_ROOT/.complete" ] && [ -f "$YYJSON_SRC/.complete" ] \
    && { [ -z "$WHEEL_SYSROOT" ] || [ -f "$WHEEL_SYSROOT/.complete" ]; } && musl_complete && ft_python_complete && return 0
  [ -n "$MIRROR" ] || die "no Debian mirror in the machine's apt sources; set DRAVIK_DEBIAN_MIRROR to one"
  mkdir -p "$CACHE" || die "cannot create the cache folder $CACHE"
  # One setup at a time: a second one waits, then finds the work done. The lock is held by every
  # process the setup starts, so a setup killed hard keeps it until its mmdebstrap has ended.
  exec 9>>"$CACHE/setup.lock"
  if ! flock -n 9; then
    say "waiting for another ./dev setup to finish"
    flock 9
  fi
  SETUP_HELD=1
  [ -f "$ROOT/.complete" ] || provision_root "$ROOT" "$HOST_ARCH" "${PACKAGES[@]}"
  [ -f "$RUN_ROOT/.complete" ] || provision_root "$RUN_ROOT" "$ARCH" "${RUN_PACKAGES[@]}"
  [ -f "$YYJSON_SRC/.complete" ] || fetch_yyjson
  [ -z "$WHEEL_SYSROOT" ] || [ -f "$WHEEL_SYSROOT/.complete" ] || provision_sysroot "$WHEEL_SYSROOT" "$ARCH"
  setup_musl
  ft_python_complete || provision_ft_python "$FT_PYTHON_DIR"
  SETUP_HELD=
  exec 9>&-
}

# The checkout keeps its own path inside the root, unless that path holds characters that build
# tools mishandle (CMake's generated commands break on quotes, PYTHONPATH on colons): then the
# builds see it as /dravik/checkout, with the shared data next to it as before.
checkout_in_root() {
  case $HERE in
    *[!A-Za-z0-9/._+@,=~-]*) echo /dravik/checkout ;;
    *) echo "$HERE" ;;
  esac
}

# Top-level folders that the root has of its own: a path below them names the root's file.
SYSTEM_DIRS=" bin boot dev etc lib lib32 lib64 libx32 proc run sbin sys usr var "

# The host folders that absolute paths among ARGS (also as --option=PATH) need inside the root,
# one a line: for each, the deepest folder of it that exists (a file's own folder, so that a
# script can also write next to itself), unless the checkout or the root's system folders hold it.
host_folders() {
  local arg dir
  for arg in "$@"; do
    case $arg in --*=/*) arg=${arg#*=} ;; esac
    case $arg in /*) ;; *) continue ;; esac
    dir=$arg
    while [ "$dir" != / ] && ! [ -d "$dir" ]; do dir=$(dirname "$dir"); done
    case $dir in "$HERE"|"$HERE"/*|/) continue ;; esac
    local top=${dir#/}
    case $SYSTEM_DIRS in *" ${top%%/*} "*) continue ;; esac
    printf '%s\n' "$dir"
  done | sort -u
}

# Mounts what the command needs inside the root, in a private mount namespace, then runs the
# command there. Paths travel as arguments, never as script text, so any character is safe in
# them; mounts come as (rw|ro, host path, path in root) triples ending with "--", parents first.
# The root's /tmp is a fresh tmpfs, under any mount that goes below it.
# shellcheck disable=SC2016
ENTER_ROOT='set -e
root=$1; shift
mount --rbind /proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
while [ "$1" != -- ]; do
  mkdir -p "$root$3"
  mount --bind "$2" "$root$3"
  [ "$1" = rw ] || mount -o remount,bind,ro "$root$3"
  shift 3
done
shift
exec chroot "$root" "$@"'

# in_root [--reach-paths|--at-host-paths] CMD...: runs CMD inside the root, in the checkout (the
# builds' view of it). --reach-paths mounts the host_folders of CMD at their own paths. With
# --at-host-paths (./dev run and shell), the current directory and the checkout do too, and CMD
# starts in the current directory.
in_root() {
  local at_host='' reach=''
  case ${1:-} in
    --reach-paths) reach=1; shift ;;
    --at-host-paths) at_host=1 reach=1; shift ;;
  esac
  cmd_setup
  mark_used "$RUN_ROOT"
  [ -z "$SYSROOT_MOUNT" ] || mark_used "$SYSROOT_MOUNT"
  local here shared_in_root mounts=() dir
  here=$(checkout_in_root)
  shared_in_root=$(dirname "$here")/shared
  mounts+=(rw "$HERE" "$here")
  [ -d "$SHARED" ] && mounts+=(ro "$SHARED" "$shared_in_root")
  mounts+=(ro "$YYJSON_SRC" "$YYJSON_IN_ROOT")
  # A cross build sees the foreign root as its sysroot.
  [ -z "$SYSROOT_MOUNT" ] || mounts+=(ro "$SYSROOT_MOUNT" "$SYSROOT_IN_ROOT")
  mounts+=("${EXTRA_MOUNTS[@]}")
  local cwd=$here pythonpath=$here
  # The source distribution takes the files git tracks, which only the host's git can list (a
  # worktree's repository lies outside the checkout), and the commit's time.
  local tracked='' commit_time=''
  if command -v git >/dev/null && commit_time=$(git -C "$HERE" log -1 --format=%ct 2>/dev/null); then
    mkdir -p "$HERE/build"
    # Replaced whole, so that a ./dev running beside this one never reads half a list.
    git -C "$HERE" ls-files >"$HERE/build/tracked-files.$$" && mv "$HERE/build/tracked-files.$$" "$HERE/build/tracked-files" \
      && tracked=$here/build/tracked-files
  fi
  if [ -n "$reach" ]; then
    local cwd_arg=()
    [ -n "$at_host" ] && cwd_arg=("$PWD")
    while IFS= read -r dir; do
      [ -n "$dir" ] && mounts+=(rw "$dir" "$dir")
    done < <(host_folders "${cwd_arg[@]}" "$@")
  fi
  if [ -n "$at_host" ]; then
    [ "$here" = "$HERE" ] || mounts+=(rw "$HERE" "$HERE")
    cwd=$PWD
    case $HERE in *:*) ;; *) pythonpath=$HERE ;; esac
  fi
  # Parents are mounted before what lies below them.
  local ordered=() i depth
  while read -r depth i; do
    ordered+=("${mounts[@]:i:3}")
  done < <(for ((i = 0; i < ${#mounts[@]}; i += 3)); do
             depth=${mounts[i + 2]//[!\/]/}
             echo "${#depth} $i"
           done | sort -n -s -k1,1)
  local enter=(unshare --mount --propagation private --fork --)
  is_root_user || enter=(as_root_in_userns --mount --propagation private --fork --)
  # shellcheck disable=SC2016
  "${enter[@]}" bash -c "$ENTER_ROOT" dev "$RUN_ROOT" "${ordered[@]}" -- \
    env -i PATH=${PYTHON_BIN_DIR:+$here/$PYTHON_BIN_DIR:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      TERM="${TERM:-dumb}" CI="${CI:-}" PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$pythonpath" \
      DRAVIK_YYJSON_SOURCE="$YYJSON_IN_ROOT" DRAVIK_HOST_CHECKOUT="$HERE" \
      DRAVIK_TRACKED_FILES="$tracked" DRAVIK_COMMIT_TIME="$commit_time" ${SOURCE_DATE_EPOCH:+SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH"} \
      bash -c 'cd "$0" && exec "$@"' "$cwd" "$@"
}
