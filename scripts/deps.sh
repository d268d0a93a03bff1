#!/usr/bin/env bash
# Installs the Debian packages pelmar needs to build and test, when missing.
# Sourced by the other scripts.
pelmar_install_deps() {
  local pkgs=(g++ clang cmake ninja-build pkg-config libssl-dev zlib1g-dev libgtest-dev libbenchmark-dev strace)
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}
