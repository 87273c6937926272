#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, when missing.
# Safe to run again: it installs only what is absent.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "deps: not root and no sudo; install the packages listed in scripts/deps.sh by hand" >&2
    exit 1
  fi
fi

NATIVE=(
  build-essential cmake ninja-build ccache python3 pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpci-dev libsafec-dev
  protobuf-compiler libprotobuf-dev srecord flashrom
  clang libclang-rt-14-dev llvm
  iproute2 procps
)
ARMHF=(
  g++-arm-linux-gnueabihf qemu-user
  libsafec-dev:armhf zlib1g-dev:armhf libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf
)

missing=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  NEED_UPDATE=1
fi
for p in "${NATIVE[@]}" "${ARMHF[@]}"; do
  have "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "deps: installing ${missing[*]}"
# An armhf library must be the very version of its host twin: apt may upgrade host packages
# (libc6, libgcc-s1, libstdc++6, zlib1g, ...) to match the armhf ones it installs.
echo "deps: note: the armhf packages may upgrade host packages they must match (libc6 and others)"
export DEBIAN_FRONTEND=noninteractive
# apt-get update can fail transiently on a busy mirror: retry a few times before giving up.
for i in 1 2 3; do
  if $SUDO apt-get update -qq; then break; fi
  sleep $((i * 5))
done
for i in 1 2 3; do
  if $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then exit 0; fi
  sleep $((i * 5))
done
echo "deps: apt-get install failed for: ${missing[*]}" >&2
exit 1
