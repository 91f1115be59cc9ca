#!/bin/bash
# Installs every Debian package the suite needs, then builds it.
#   scripts/setup.sh          Debug build with ASan and UBSan in build/
#   scripts/setup.sh --bench  also a Release build of bench/ in build-bench/
#   scripts/setup.sh --no-apt skip the package step (packages already there)
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH=0
APT=1
for a in "$@"; do
  case "$a" in
    --bench) BENCH=1 ;;
    --no-apt) APT=0 ;;
    -h|--help) sed -n '2,5p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown argument $a" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake pkgconf ccache
  libxmlrpc-core-c3-dev libcurl4-openssl-dev
  libmlt-dev libmlt7 libmlt-data melt ffmpeg
  libsqlite3-dev sqlite3 libsmbclient-dev libxml2-dev
  libfontconfig-dev libpango1.0-dev fonts-dejavu-core fonts-liberation libnuma-dev
  libgtest-dev libgmock-dev libbenchmark-dev libavfilter-dev
  python3 perl iproute2 util-linux
  libxml2-utils
  python3-pyftpdlib
)

if [ "$APT" = 1 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
  else
    echo "setup.sh: all packages present"
  fi
  # Servers the tests start on 127.0.0.1 themselves (and stop by pid): their
  # packages are installed without starting their system services.
  SERVERS=(openssh-server samba smbclient)
  if [ "$BENCH" = 1 ]; then SERVERS+=(vsftpd nginx); fi
  missing=()
  for p in "${SERVERS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    policy=/usr/sbin/policy-rc.d
    own_policy=0
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
      $SUDO chmod 755 "$policy"
      own_policy=1
    fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
    if [ "$own_policy" = 1 ]; then $SUDO rm -f "$policy"; fi
    # Samba's services stay off at boot too: the SMB tests run their own smbd.
    if command -v systemctl >/dev/null; then
      $SUDO systemctl disable --now smbd nmbd samba-ad-dc >/dev/null 2>&1 || true
    fi
  fi
fi

JOBS=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_WERROR=ON
cmake --build build -j "$JOBS"

if [ "$BENCH" = 1 ]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON -DVANTREL_TESTS=OFF
  cmake --build build-bench -j "$JOBS"
fi
