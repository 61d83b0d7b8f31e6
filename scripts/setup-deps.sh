#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, as root.
# Only missing packages are fetched; services that packages would start
# (snmpd) are kept from starting, since the tests run their own agents.
set -euo pipefail

packages=(cmake g++ make clang libclang-rt-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libsnmp-dev snmp snmpd snmpsim iproute2 procps net-tools python3 util-linux
          nftables)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  echo "setup-deps: installing ${missing[*]}"
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if ((made_policy)); then rm -f "$policy"; fi
fi

# A system snmpd would hold UDP 161 on every address; the tests start their own.
if pgrep -x snmpd >/dev/null 2>&1; then
  (systemctl stop snmpd 2>/dev/null || service snmpd stop 2>/dev/null || pkill -x snmpd) || true
fi
exit 0
