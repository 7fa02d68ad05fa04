#!/usr/bin/env bash
# Installs, only when missing, every Debian package the project builds, tests and benchmarks with.
# Runs unattended as root (or through sudo when available).
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libexpat1-dev libicu-dev libsqlite3-dev sqlite3 libboost-dev libssl-dev openssl
  libcurl4-openssl-dev libxslt1-dev libxml2-dev libcrypt-dev libcli11-dev libpq-dev postgresql
  python3 python3-pytest python3-zeep python3-aiosmtpd python3-lxml python3-prometheus-client
  curl wrk nginx-light chromium chromium-driver xsltproc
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

echo "install-deps: installing ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo -n)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
