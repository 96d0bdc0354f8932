# Shared by the project's scripts: package installation and the build presets.
# Source it; it changes into the repository root.

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev python3)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine wine64)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
STATIC_PACKAGES=(clang-tidy cppcheck)

# Installs the Debian packages that are missing; without root it names them and fails.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages; install them as root with:" >&2
        echo "  apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures and builds one preset of CMakePresets.json.
build_preset() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
}
