#!/usr/bin/env bash
# Guest instructions per unit of the NEON and the portable block paths, counted by qemu-user, whose
# timings mean nothing; `./dev --arch arm64 bench` runs both steps:
#   arm64_counts.sh build SYSROOT OUT   in the toolchain root: cross-compile both variants with
#                                       clang and lld, as the modules are
#   arm64_counts.sh count OUT           in the arm64 root: count
# qemu translates one instruction per block and logs every block it runs; the difference between
# runs of 10 and 30 repetitions leaves the workload alone.
set -euo pipefail
cd "$(dirname "$0")/.."

build() {
  local sysroot=$1 out=$2 variant
  mkdir -p "$out"
  for variant in neon portable; do
    local flags=()
    [ "$variant" = portable ] && flags=(-U__ARM_NEON)
    clang++ --target=aarch64-linux-gnu --sysroot="$sysroot" -fuse-ld=lld -std=c++20 -O3 -DNDEBUG "${flags[@]}" \
      -DDRAVIK_HAVE_PYBYTES_RESIZE=1 -I. -I"$sysroot/usr/include/python3.14" -I/usr/share/nanobind/include \
      benchmarks/arm64_counts.cpp -o "$out/$variant" -lpython3.14 -Wl,--unresolved-symbols=ignore-all
  done
}

count() {  # binary workload repetitions: "instructions units"
  QEMU_SINGLESTEP=1 QEMU_LOG=nochain,exec QEMU_LOG_FILENAME="$out/log" "$1" "$2" "$3" >"$out/units"
  echo "$(grep -c '^Trace' "$out/log") $(cat "$out/units")"
}

per_unit() {
  local i1 u1 i2 u2
  read -r i1 u1 < <(count "$1" "$2" 10)
  read -r i2 u2 < <(count "$1" "$2" 30)
  python3 -c "print(f'{($i2 - $i1) / ($u2 - $u1):.2f}')"
}

case ${1:-} in
  build) build "$2" "$3" ;;
  count)
    out=$2
    printf '%-12s %10s %10s\n' workload neon portable
    for workload in escape short shortclean ascii widen digits uuid; do
      printf '%-12s %10s %10s\n' "$workload" "$(per_unit "$out/neon" "$workload")" "$(per_unit "$out/portable" "$workload")"
    done
    rm -f "$out/log" "$out/units" ;;
  *) echo "usage: $0 build SYSROOT OUT | count OUT" >&2; exit 2 ;;
esac
