#!/usr/bin/env bash
# Installs the Debian packages the build and the built module need, those
# that are missing only: `make system-packages` runs it, and setup-env.sh
# sources it, so that one `apt-get update` serves its own installs too.
set -euo pipefail

DEB_PACKAGES=(
  build-essential
  zlib1g-dev
  libturbojpeg0-dev
  libopencv-core-dev
  libopencv-imgproc-dev
  libopencv-imgcodecs-dev
  protobuf-compiler
)

# shellcheck source=tools/apt.sh
. "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  apt_install "${missing[@]}"
fi
