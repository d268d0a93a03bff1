#!/usr/bin/env bash
# Installs the Debian packages pelmar needs to build and test, when missing.
# Sourced by the other scripts.
pelmar_install_deps() {
  local pkgs=(g++ clang cmake ninja-build pkg-config libssl-dev zlib1g-dev libgtest-dev libbenchmark-dev
              openssh-server openssh-client openssh-sftp-server strace libcurl4-openssl-dev libexpat1-dev)
  # The S3 tests run a small Ceph cluster; its packages come without their
  # recommendations (a manager, dashboards and the like are not needed).
  local lean=(ceph-mon ceph-osd radosgw ceph-common s3cmd)
  local missing=() missing_lean=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  for p in "${lean[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_lean+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && [ ${#missing_lean[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]} ${missing_lean[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
  if [ ${#missing_lean[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_lean[@]}"
  fi
}
