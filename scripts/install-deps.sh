#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those not yet installed.
set -euo pipefail
# zlib is a trusted reference in the decoder tests only; pulseaudio and the ALSA
# plugins give the audio tests a device that plays in real time; libsndfile
# writes the FLAC, Ogg Vorbis and Opus files; man, the desktop validators,
# dpkg-dev and bash-completion check what is installed; strace sees how messages
# are written.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libasound2-dev zlib1g-dev
  pulseaudio libasound2-plugins libsndfile1-dev
  man-db groff-base desktop-file-utils appstream dpkg-dev bash-completion strace)
# libvorbis decodes compressed (SF3) SoundFonts (its encoder makes their test
# fixtures); the Debian GM SoundFont is what the SoundFont voice tests play.
packages+=(libvorbis-dev fluid-soundfont-gm)
# A patch set whose configuration the library's sharing tests load twice.
packages+=(freepats)
# The Python module's tests render into numpy arrays.
packages+=(python3 python3-numpy)
# The live synthesizer's JACK client, and the private JACK server its tests start.
packages+=(libjack-jackd2-dev jackd2)
if [ "${ZANTHORP_GUI:-ON}" = "ON" ]; then
  packages+=(qt6-base-dev fontconfig fonts-dejavu-core fonts-ipafont-gothic xvfb xauth)
  # The windowed player's end-to-end tests: a window manager, xdotool to
  # drive it, xprop, screenshots, and a private session bus for MPRIS.
  packages+=(openbox xdotool x11-utils imagemagick dbus dbus-bin)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "Installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
