#!/usr/bin/env bash
# Fails when service code reaches guest memory directly. Services (and the file system
# service) move guest bytes only through the guarded helpers of
# src/nx/hle/services/guest_buf.h (mem_read, mem_write, mem_zero under the memory lock),
# so a guest thread that unmaps a buffer meanwhile makes a request fail, not the host
# fault. Any use of g_mem in those folders outside a // comment is reported.
#   scripts/check-guest-memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=(src/nx/hle/services src/nx/hle/filesystem)
bad=0
while IFS= read -r f; do
  # Drop // comments, then look for the word g_mem (g_memlock is another word).
  hits=$(sed -e 's://.*$::' "$f" | grep -n -w 'g_mem' || true)
  if [ -n "$hits" ]; then
    while IFS= read -r h; do
      echo "guest memory: $f:${h%%:*}: direct g_mem access; use the helpers of src/nx/hle/services/guest_buf.h" >&2
    done <<<"$hits"
    bad=1
  fi
done < <(git ls-files -co --exclude-standard -- "${dirs[@]/%//*.c}" "${dirs[@]/%//*.h}" \
           "${dirs[@]/%//*.cpp}" | sort -u)
exit $bad
