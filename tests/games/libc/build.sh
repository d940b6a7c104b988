#!/usr/bin/env bash
# Builds a real C program for the guest on picolibc, twice from the same objects: a
# console executable packed into an NRO (OUT/NAME.nro) and a static Linux program for
# qemu-aarch64 (OUT/NAME-linux), the oracle of what the NRO must print.
#
#   tests/games/libc/build.sh OUT NAME NXPACK OPT [CFLAGS...] -- SOURCES...
# OPT is the optimisation flag (-O2, -O0, ...); CFLAGS go to every source; the program's
# own entry is `int guest_main(void)`. Objects are compiled in parallel ($GUEST_JOBS,
# default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 name=$2 nxpack=$3 opt=$4
shift 4
cflags=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  cflags+=("$1")
  shift
done
[ "${1:-}" = "--" ] || { echo "build.sh: no -- before the sources" >&2; exit 2; }
shift
clang=/usr/lib/llvm-22/bin/clang
lld=/usr/lib/llvm-22/bin/ld.lld
pico=/usr/lib/picolibc/aarch64-linux-gnu
libgcc=/usr/lib/gcc-cross/aarch64-linux-gnu/12/libgcc.a
for f in "$pico/lib/libc.a" "$libgcc"; do
  [ -f "$f" ] || { echo "build.sh: $f is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
# The guest's own flags: position-independent, unwind tables for discovery, picolibc's
# headers instead of the host's, no stack protector (the guest has no canary source).
GUEST_CC="$clang --target=aarch64-none-elf -fPIC -funwind-tables -fno-stack-protector \
-ffunction-sections -fdata-sections -nostdlibinc -isystem $pico/include $opt"
objdir=$out/$name.obj
rm -rf "$objdir"
mkdir -p "$objdir"
# $GUEST_CC is left unquoted on purpose: it is a command with its flags.
i=0 failed=0
for s in "$@"; do
  while [ "$(jobs -rp | wc -l)" -ge "${GUEST_JOBS:-4}" ]; do
    wait -n || failed=1
  done
  $GUEST_CC "${cflags[@]}" -c "$s" -o "$objdir/$i.$(basename "${s%.c}").o" &
  i=$((i + 1))
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do
  wait -n || failed=1
done
[ $failed = 0 ] || { echo "build.sh: compiling $name failed" >&2; exit 1; }
objs=("$objdir"/*.o)
$GUEST_CC -O2 -DGUEST_NX -c "$here/crt.c" -o "$objdir/crt_nx.c.o"
$GUEST_CC -O2 -c "$here/crt.c" -o "$objdir/crt_linux.c.o"
$clang --target=aarch64-none-elf -c "$here/nx_start.S" -o "$objdir/nx_start.S.o"
$clang --target=aarch64-none-elf -c "$here/linux_start.S" -o "$objdir/linux_start.S.o"
libs=(--start-group "$pico/lib/libc.a" "$libgcc" --end-group)
$lld -pie --eh-frame-hdr --build-id=sha1 --gc-sections -T "$here/nx.ld" "$objdir/nx_start.S.o" \
  "$objdir/crt_nx.c.o" "${objs[@]}" "${libs[@]}" -o "$out/$name.elf"
"$nxpack" nro "$out/$name.elf" "$out/$name.nro"
$lld -static --gc-sections -e _start -T "$here/linux.ld" "$objdir/linux_start.S.o" \
  "$objdir/crt_linux.c.o" "${objs[@]}" "${libs[@]}" -o "$out/$name-linux"
