# Shared by the project's scripts: package installation and the build presets.
# Source it; it changes into the repository root.

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev python3 strace)  # strace: the power-cut test
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine wine64)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
STATIC_PACKAGES=(clang-tidy cppcheck)
WEB_PACKAGES=(apache2 libapache2-mod-php php-apcu php-sqlite3 libapache2-mod-qos libpcre3)  # the tests of server/php/process.php
# The status page in a browser, status.php over HTTPS, and process.php and the station tool on
# a PostgreSQL cluster of the tests' own; curl for the walkthrough's look at the page
STATUS_PACKAGES=(chromium openssl postgresql php-pgsql python3-psycopg2 curl)
# The ARM and 32-bit Windows builds (GoogleTest's sources for the ARM test programs), and what
# runs them here: qemu, and 32-bit wine, which needs dpkg's i386 architecture.
CROSS_PACKAGES=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-mingw-w64-i686 googletest)
EMULATOR_PACKAGES=(qemu-user-static wine32:i386)

# Installs the Debian packages that are missing; without root it names them and fails. The
# services they bring neither start during the install nor at boot: the tests start their own
# servers on loopback.
need_packages() {
    local missing=() p status=0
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
    add_architectures "${missing[@]}" || return 1
    export DEBIAN_FRONTEND=noninteractive
    hold_services || return 1
    apt-get -o DPkg::Lock::Timeout=600 update -qq &&
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null || status=1
    release_services
    [ "$status" -eq 0 ] || return 1
    disable_services "${missing[@]}"
}

# Adds to dpkg the architectures of packages named with one, such as wine32:i386.
add_architectures() {
    local arch
    for arch in $(printf '%s\n' "$@" | sed -n 's/^[^:]*://p' | sort -u); do
        [ "$arch" = "$(dpkg --print-architecture)" ] ||
            dpkg --print-foreign-architectures | grep -qx "$arch" ||
            dpkg --add-architecture "$arch" || return 1
    done
}

POLICY_RC=/usr/sbin/policy-rc.d

# A policy-rc.d that answers 101 forbids every service start; one that was there is put back.
hold_services() {
    if [ -e "$POLICY_RC" ]; then mv "$POLICY_RC" "$POLICY_RC.held" || return 1; fi
    printf '#!/bin/sh\nexit 101\n' >"$POLICY_RC" && chmod 755 "$POLICY_RC"
}

release_services() {
    rm -f "$POLICY_RC"
    if [ -e "$POLICY_RC.held" ]; then mv "$POLICY_RC.held" "$POLICY_RC"; fi
}

# Takes the packages' services out of the boot sequence (update-rc.d also tells systemd).
disable_services() {
    local service
    for service in $(dpkg-query -L "$@" | sed -n 's|^/etc/init\.d/||p'); do
        update-rc.d "$service" disable >/dev/null 2>&1 || echo "$service stays enabled at boot" >&2
    done
}

# Runs a command on the build folder of a preset (the first argument), which scripts running
# side by side take in turns.
in_build_folder() {
    mkdir -p build
    flock "build/.$1.lock" "${@:2}"
}

# A resource file for ctest that gives it this machine's processors as the resource "processors",
# of which each test that computes takes one (tests/CMakeLists.txt); prints its absolute path.
processors_file() {
    local file
    file="build/processors-$(nproc).json"
    if [ ! -f "$file" ]; then
        mkdir -p build
        printf '{"version": {"major": 1, "minor": 0},
 "local": [{"processors": [{"id": "0", "slots": %d}]}]}\n' "$(nproc)" >"$file.$BASHPID" &&
            mv "$file.$BASHPID" "$file"
    fi
    echo "$PWD/$file"  # ctest reads it from the build folder
}

# Configures and builds one preset of CMakePresets.json.
build_preset() {
    in_build_folder "$1" cmake --preset "$1" >/dev/null &&
        in_build_folder "$1" cmake --build --preset "$1"
}
