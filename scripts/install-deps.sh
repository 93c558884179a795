#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # common libraries
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
  libcurl4-openssl-dev libicu-dev
  # the signaling server's HTTP/2
  libnghttp2-dev
  # X11 capture
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-composite0-dev
  libxcb-damage0-dev libxcb-xfixes0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  # audio
  libpulse-dev libwebrtc-audio-processing-dev libopus-dev
  # video encoding
  libopenh264-dev ffmpeg libyuv-dev
  # WebRTC (peer connection)
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-nice libnice-dev
  # host window, tray, hotkeys, QR code, fonts
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libgl1-mesa-dri libx11-dev libxcb-keysyms1-dev
  libayatana-appindicator3-dev libqrencode-dev fontconfig libfontconfig-dev fonts-dejavu-core
  # services and tools the tests start or call
  xvfb pulseaudio pulseaudio-utils curl openssl coreutils procps
  xdotool x11-xkb-utils x11-xserver-utils x11-apps imagemagick
  chromium dbus-daemon libglib2.0-bin nodejs zip unzip ccache
  # the glass benchmark's reference sender (GStreamer from Python)
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 gir1.2-gst-plugins-bad-1.0 gir1.2-soup-3.0
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
