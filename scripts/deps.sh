#!/bin/bash
# deps.sh [build|test|scenarios]: installs the Debian packages the project needs, only those that are
# missing. build: what building appcore, update and the tools and running the twin take; test: that
# and what the tests take (frameworks, the kernel headers, the real outside programs they run);
# scenarios: what the twin's scenarios of the whole device run, beside the build's. When neither
# this list nor the installed packages changed since the last check that passed, it ends at once
# (its note: ${XDG_CACHE_HOME:-~/.cache}/appcore/deps-KIND).
set -eu
case ${1:-build} in
  build|test|scenarios) kind=${1:-build} ;;
  -h|--help)
    sed -n '2,7s/^# \{0,1\}//p' "$0"
    printf 'Examples:\n  bash scripts/deps.sh\n  bash scripts/deps.sh test\n'
    exit 0 ;;
  *) echo "deps.sh: unknown argument $1 (build, test, scenarios or --help)" >&2; exit 2 ;;
esac

# What the last check depended on: this script (its lists), the package database, the kernel
# headers and the kernel images taken for the driver's test.
stamp=${XDG_CACHE_HOME:-$HOME/.cache}/appcore/deps-$kind
inputs() {
  sha256sum < "$0"
  stat -c '%Y %s' /var/lib/dpkg/status
  ls -d /usr/src/linux-headers-* /var/cache/appcore/vmlinuz-* 2>/dev/null || true
}
key=$(inputs)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  exit 0
fi

# Building appcore, update and the tools, and running the twin.
build_pkgs=(build-essential cmake ninja-build pkg-config git
            libpcap-dev libnl-3-dev libnl-route-3-dev libc-ares-dev libxml2-dev libcurl4-openssl-dev
            libssl-dev libqrencode-dev libreadline-dev procps libiperf-dev)
# Tests: frameworks, the kernel headers for the driver, and the real outside programs they run.
test_pkgs=(libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-dev lld
           linux-headers-amd64 kmod qemu-system-x86 busybox-static iproute2 iputils-ping procps psmisc
           bridge-utils net-tools iptables ebtables qrencode libubootenv-tool u-boot-tools python3 zlib1g-dev
           zbar-tools libxml2-utils dnsmasq bind9-dnsutils curl openssl frr socat eject udhcpc udhcpd
           ncftp python3-pyftpdlib traceroute pure-ftpd iperf3 iperf lftp
           iputils-arping chrony tcpdump tcpreplay pppoe pptpd radvd ndisc6 dibbler-client dibbler-server
           dropbear-bin websockify apache2 apache2-utils kamailio sipsak influxdb ffmpeg lynx nmap netsniff-ng sip-tester)

# The twin's scenarios (tests/scenarios): their test framework and the far side's programs.
scenario_pkgs=(libgtest-dev googletest busybox-static iproute2 iptables ebtables bridge-utils net-tools
               dnsmasq radvd ndisc6 dibbler-client dibbler-server pppoe bind9-dnsutils socat tcpdump python3
               openssl curl iperf3 ncftp python3-pyftpdlib ffmpeg netsniff-ng iputils-arping sip-tester pure-ftpd
               lftp)

pkgs=("${build_pkgs[@]}")
[ "$kind" = test ] && pkgs+=("${test_pkgs[@]}")
[ "$kind" = scenarios ] && pkgs+=("${scenario_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg run (an unattended upgrade, a second engineer's install) holds the package
# locks for a while: wait for it instead of failing at once.
apt_wait=(-o DPkg::Lock::Timeout=600)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get "${apt_wait[@]}" update -qq
  $sudo apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# The driver's module-load test boots Debian's kernel of the installed headers' version under
# qemu. Only the kernel image is taken out of its package: installing the package would bring an
# initramfs tool chain and a boot loader hook that the test does not need.
if [ "$kind" = test ]; then
  for h in /usr/src/linux-headers-*-amd64; do
    [ -d "$h" ] || continue
    ver=${h#/usr/src/linux-headers-}
    img=/var/cache/appcore/vmlinuz-$ver
    [ -f "/boot/vmlinuz-$ver" ] || [ -f "$img" ] && continue
    tmp=$(mktemp -d)
    chmod 755 "$tmp"
    if (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "linux-image-$ver" &&
        dpkg-deb --fsys-tarfile linux-image-"$ver"_*.deb | tar -x "./boot/vmlinuz-$ver"); then
      $sudo mkdir -p /var/cache/appcore
      $sudo cp "$tmp/boot/vmlinuz-$ver" "$img"
    else
      echo "no kernel image for $ver: the module-load test will be skipped"
    fi
    rm -rf "$tmp"
  done
fi
mkdir -p "$(dirname "$stamp")"
inputs > "$stamp"
exit 0
