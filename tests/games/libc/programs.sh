# The real C programs of the benchmarks (sourced by scripts/bench_*.sh from the project's
# root): each is a folder tests/games/NAME with a program.sh that names its Debian source
# package, its sources and its flags. Sources are fetched on first use with apt-get source,
# through a private list of source indexes under $GUEST_SRC (default build/guest-src), so
# the system's apt configuration is left alone; nothing lands in the tracked tree.
#
#   guest_fetch NAME              sets src to the unpacked sources (fetching them once)
#   guest_build NAME OPT OUT      builds OUT/NAME.nro and OUT/NAME-linux at OPT (-O2, ...)
#   guest_sources_of NAME         prints the C sources of NAME (after guest_fetch)
guest_root=${GUEST_SRC:-$PWD/build/guest-src}
guest_nxpack=${GUEST_NXPACK:-$PWD/build/tests/nxpack}

guest_program() { # NAME: loads its program.sh, with src where its sources are unpacked
  here=$PWD/tests/games/$1
  [ -f "$here/program.sh" ] || { echo "programs.sh: no program $1" >&2; return 1; }
  # Twice: the first load names the package, which says where src is.
  src=
  # shellcheck disable=SC1091
  . "$here/program.sh"
  src=$guest_root/$guest_package/src
  # shellcheck disable=SC1091
  . "$here/program.sh"
}

guest_fetch() {
  guest_program "$1" || return 1
  local dir=$guest_root/$guest_package apt=$guest_root/apt
  if [ ! -f "$dir/.unpacked" ]; then
    echo "fetching the sources of $guest_package (apt-get source)"
    mkdir -p "$apt/lists/partial" "$dir"
    echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
    local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o Dir::State::Lists="$apt/lists" -o Debug::NoLocking=1 -q)
    [ -n "$(ls "$apt/lists" 2>/dev/null | grep Sources)" ] || apt-get "${opts[@]}" update >/dev/null
    (cd "$dir" && apt-get "${opts[@]}" source --download-only "$guest_package" >/dev/null) || {
      echo "programs.sh: apt-get source $guest_package failed" >&2
      return 1
    }
    local tarball
    tarball=$(ls "$dir"/*.orig.tar.* | head -1)
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    tar -xf "$tarball" -C "$dir/src" --strip-components=1 || return 1
    touch "$dir/.unpacked"
  fi
  src=$dir/src
}

guest_sources_of() {
  guest_program "$1" && guest_sources
}

guest_build() { # NAME OPT OUT
  guest_fetch "$1" || return 1
  mkdir -p "$3"
  # shellcheck disable=SC2046
  tests/games/libc/build.sh "$3" "$1" "$guest_nxpack" "$2" "${guest_cflags[@]}" -- \
    $(guest_sources)
}
