#!/usr/bin/env bash
# Installs what a fresh Debian 12/13 machine lacks to build and test ZorvaneDB:
# the C++ libraries as Debian -dev packages and a Python virtual environment
# (.venv) with the test tools. Safe to run again: it skips what is present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  python3-dev python3-venv
  nlohmann-json3-dev libspdlog-dev libfmt-dev libtbb-dev libroaring-dev
  libdeflate-dev libabsl-dev libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
if ! .venv/bin/python -c 'import pytest, numpy, mypy' >/dev/null 2>&1; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
fi
