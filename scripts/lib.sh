# Shared helpers for the run and test commands. Sourced, not run.
set -euo pipefail

BC_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BC_JOBS="${BC_JOBS:-$(nproc)}"  # BC_JOBS set outside: that many build jobs

# Debian packages the build, the tests and the application use.
BC_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates ccache clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev openssl libbrotli-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-composite0-dev libxcb-xfixes0-dev
  libopencv-imgproc-dev libopencv-dnn-dev
  libudev-dev libpulse-dev libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxext-dev libxtst-dev
  xvfb xauth openbox x11-utils dbus-daemon chromium espeak-ng sox pulseaudio ffmpeg python3-skimage
  xdotool imagemagick dbus-bin at-spi2-core libatspi2.0-dev
  libpocketsphinx-dev pocketsphinx-en-us
  nodejs npm
)

bc_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are missing; runs apt-get update once, only when needed.
bc_install_packages() {
  local missing=()
  local pkg
  for pkg in "${BC_PACKAGES[@]}"; do
    if [ "$pkg" = nodejs ] || [ "$pkg" = npm ]; then
      command -v "${pkg/nodejs/node}" >/dev/null 2>&1 && continue
    fi
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    bc_sudo apt-get update -qq
    bc_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Installs the web project's npm packages when the lock file changed since the last install.
bc_install_web() {
  local web="$BC_ROOT/web"
  [ -f "$web/package-lock.json" ] || return 0
  # The web toolchain (Vite 7) needs Node.js 20.19 or newer; Debian 12's own nodejs is 18.
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
    echo "web: Node.js 20.19 or newer is needed, found $(node --version)" >&2
    return 1
  fi
  if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
    (cd "$web" && npm ci --no-audit --no-fund)
  fi
}

# Installs the person-segmentation model package (its model files are read at run time).
bc_install_segment_model() {
  local dir="$BC_ROOT/platform/segment"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
}

# Configures (once) and builds one build tree: bc_build DIR [cmake options...]
bc_build() {
  local dir="$1"; shift
  bc_configure "$dir" "$@"
  cmake --build "$dir" -j "$BC_JOBS"
}

# Configures a build tree: bc_configure DIR [cmake options...]. Options are applied to an existing
# tree too, so a tree made before an option existed gets it.
bc_configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ] || [ $# -gt 0 ]; then
    cmake -S "$BC_ROOT" -B "$dir" -G Ninja "$@"
  fi
}

# Starts a private Xvfb display with a window manager unless one is given; sets DISPLAY.
bc_start_xvfb() {
  if [ -n "${BC_KEEP_DISPLAY:-}" ] && [ -n "${DISPLAY:-}" ]; then return 0; fi
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  # -noreset: the server must not restart whenever its last client leaves, or a test that
  # connects at that moment finds no display.
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  BC_XVFB_PID=$!
  export DISPLAY=":$n"
  local i
  for i in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  openbox >/dev/null 2>&1 &
  BC_WM_PID=$!
  # Window-state tests need the window manager running before they start.
  for i in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
  trap 'kill ${BC_WM_PID:-} ${BC_XVFB_PID:-} 2>/dev/null || true' EXIT
}
