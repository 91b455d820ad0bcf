#!/bin/bash
# deps.sh [build|test]: installs the Debian packages the project needs, only those that are missing.
set -eu
kind=${1:-build}

# Building appcore, update and the tools.
build_pkgs=(build-essential cmake pkg-config git
            libpcap-dev libnl-3-dev libnl-route-3-dev libc-ares-dev libxml2-dev libcurl4-openssl-dev
            libssl-dev libqrencode-dev)
# Tests: frameworks, the kernel headers for the driver, and the real outside programs they run.
test_pkgs=(libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-dev
           linux-headers-amd64 kmod iproute2 iputils-ping procps psmisc bridge-utils
           qrencode libubootenv-tool u-boot-tools zbar-tools)

pkgs=("${build_pkgs[@]}")
[ "$kind" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
