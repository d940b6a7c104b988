# The zstd library from Debian's libzstd source package, for the benchmarks: sourced by
# them with $src set to the unpacked sources and $here to this folder.
guest_package=libzstd
guest_sources() {
  ls "$src"/lib/common/*.c "$src"/lib/compress/*.c "$src"/lib/decompress/*.c
  echo "$here/zstd_main.c"
}
# Single-threaded, no assembly (the x86-64 decoder loops do not apply to the guest).
guest_cflags=(-I"$src/lib" -I"$src/lib/common" -DZSTD_DISABLE_ASM -w)
