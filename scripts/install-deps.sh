#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# packages already present are skipped, and apt-get is only called when one is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config libgtest-dev clang-format
  llvm-22 llvm-22-dev clang-22 lld-22 libclang-rt-22-dev
  libsdl2-dev libpng-dev libfreetype-dev zlib1g-dev libgtk-3-dev libx11-dev
  libvulkan-dev libvulkan-volk-dev mesa-vulkan-drivers vulkan-validationlayers
  spirv-tools glslang-tools etc1tool astcenc
  libavcodec-dev libavutil-dev libswresample-dev ffmpeg x264 vpx-tools
  libssl-dev openssl ca-certificates liblz4-dev libcjson-dev libopus-dev opus-tools
  libzip-dev libcurl4-openssl-dev zip
  qemu-user picolibc-aarch64-linux-gnu picolibc-arm-none-eabi libgcc-12-dev-arm64-cross xvfb x11-apps vulkan-tools python3
  fonts-dejavu-core tzdata
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
