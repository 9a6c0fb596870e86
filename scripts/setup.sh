# Shared set-up of the README's commands: installs what a fresh Debian 12
# machine lacks and builds the project. Sourced, not run.

KIVOSMTP_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# gcc and binutils come with g++, but the tests call cc, nm and readelf
# themselves; openssl is the command that makes the test CA. clang-14 with
# its runtimes builds the libFuzzer targets (scripts/fuzz), and llvm-14's
# symbolizer gives their crash reports file and line. s-nail and git-email
# are what the command's tests mail through as sendmail; man-db and
# bash-completion render its manual pages and load its completion.
KIVOSMTP_PACKAGES=(
    gcc g++ binutils cmake make pkg-config openssl ca-certificates
    clang-14 libclang-rt-14-dev llvm-14
    libssl-dev libcurl4-openssl-dev libmagic-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-aiosmtpd python3-cryptography iproute2 util-linux
    libmime-tools-perl
)

kivosmtp_install_packages() {
    local missing=()
    local p
    for p in "${KIVOSMTP_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    # sudo resets the environment, so the front end is set on its far side.
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# kivosmtp_build DIR [--target NAME] [cmake options...]
kivosmtp_build() {
    local dir=$1
    shift
    local target=()
    if [ "${1:-}" = "--target" ]; then
        target=(--target "$2")
        shift 2
    fi
    cmake -S "$KIVOSMTP_ROOT" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)" "${target[@]}"
}
