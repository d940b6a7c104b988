# The Lua 5.4 interpreter from Debian's lua5.4 source package, for the benchmarks: sourced
# by them with $src set to the unpacked sources and $here to this folder.
guest_package=lua5.4
guest_sources() {
  local s
  for s in "$src"/src/*.c; do
    case $(basename "$s") in lua.c | luac.c | liolib.c | loslib.c | loadlib.c | linit.c) ;; *) echo "$s" ;; esac
  done
  echo "$here/lua_main.c"
}
# No time-based hash seed (the runs must print the same), no locale (picolibc's C one).
guest_cflags=(-I"$src/src" -DLUA_USE_C89 "-Dluai_makeseed(L)=0u" -w)
