#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Tolvane needs.
# Idempotent: does nothing when everything is present; runs `apt-get update` only when
# something is missing. Installing needs root: run it as root or with sudo; without
# either it names what is missing and the one command to run as root.
set -euo pipefail

# Names that differ between Debian releases, from the release this machine runs. Debian 12
# (bookworm) is named; every later release takes the newer names, as Debian 13 (trixie)
# has them.
codename=""
if [ -r /etc/os-release ]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
case "$codename" in
  bookworm)
    release_packages=(
      # Boost.Beast's coroutines need 1.81; bookworm's default Boost is 1.74
      libboost1.81-dev
      # KDE's portal backend runs on Qt 5's Wayland plugin
      qtwayland5
    )
    ;;
  *)
    release_packages=(
      libboost-dev
      # the SVG image and icon plugins, in libqt6svg6 itself on Debian 12
      qt6-svg-plugins
    )
    ;;
esac

packages=(
  # toolchain; one LLVM on every release, so formatting, sanitizers and fuzzing agree
  build-essential cmake ninja-build pkg-config git ca-certificates curl openssl
  clang-19 libclang-rt-19-dev clang-format-19
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-multimedia-dev libqt6multimedia6
  libqt6svg6 qt6-l10n-tools
  # X11 / xcb
  libx11-dev libx11-xcb-dev libxtst-dev libxi-dev libxkbcommon-dev libxkbcommon-x11-dev
  libxcb1-dev libxcb-xtest0-dev libxcb-xkb-dev libxcb-keysyms1-dev libxcb-xinput-dev
  libxcb-ewmh-dev libxcb-icccm4-dev libxcb-util-dev libxcb-res0-dev
  # accessibility
  libatspi2.0-dev at-spi2-core libglib2.0-dev
  # speech; the Whisper backend runs on libtorch, whose matrix products go to OpenBLAS
  # (the pthread build; libtorch accepts any libblas.so.3, and the reference BLAS is
  # several times slower)
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us libtorch-dev libopenblas0-pthread
  # real recordings with transcripts for the speech tests and benchmark
  pocketsphinx-testdata
  # service protocol, server, QR
  libsimdjson-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libsqlite3-dev sqlite3 libsodium-dev libqrencode-dev libpq-dev
  # a real PostgreSQL for the store tests, nginx for the proxy example, wrk for benchmarks
  postgresql nginx wrk
  # tests and benchmarks
  libbenchmark-dev xvfb xauth openbox trayer dbus dbus-x11 x11-utils x11-xserver-utils
  xdotool xclip xterm python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0 espeak-ng sox libsox-fmt-base
  firefox-esr chromium libreoffice-writer libreoffice-gtk3 xfce4-terminal mousepad
  libreoffice-calc libreoffice-impress gnumeric emacs-gtk kate nano
  zbar-tools imagemagick fonts-dejavu-core fonts-noto-color-emoji hyperfine
  pulseaudio pulseaudio-utils
  # Wayland: client libraries and protocol code generation; compositors and tools for tests
  libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols
  sway kwin-wayland xwayland wl-clipboard wayland-utils gnome-settings-daemon-common
  # the desktop portal with KDE's backend (its RemoteDesktop and GlobalShortcuts)
  xdg-desktop-portal xdg-desktop-portal-kde
  # Qt's Wayland platform, for the native Qt target editor of the Wayland tests
  qt6-wayland
  # GNOME Shell headless for the GNOME end-to-end test: mutter, the portal's GNOME backend,
  # the custom shortcuts (gsd-media-keys), a native GTK 4 editor; AppStream's validator
  gnome-shell mutter xdg-desktop-portal-gnome gnome-settings-daemon gnome-text-editor appstream
  # packaging: icon sizes rendered at build time, the desktop entry check, CPack's DEB
  # generator (runs `file`), the manual pages' check
  librsvg2-bin desktop-file-utils file man-db groff-base
  # scripts/fresh-debian-check.sh
  debootstrap iproute2
  "${release_packages[@]}"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  why=""
  if ! command -v sudo >/dev/null 2>&1; then
    why="sudo is not installed"
  elif ! sudo -n true 2>/dev/null && [ ! -t 0 ]; then
    why="sudo wants a password and there is no terminal to ask on"
  fi
  if [ -n "$why" ]; then
    echo "setup: ${#missing[@]} Debian packages are missing: ${missing[*]}" >&2
    echo "setup: installing them needs root, and $why. As root, run:" >&2
    echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    echo "setup: then run this command again." >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
