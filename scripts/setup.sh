# Shared set-up of the README's commands: installs what a fresh Debian 12
# machine lacks and builds the project. Sourced, not run.

KIVOSMTP_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Everything the demo, the tests, the benchmarks and the fuzz build run or
# link, so that nothing is ever installed by hand: tests/outside_commands.txt
# names the package of every outside command they run, and a test checks it
# against this list.
# - gcc and binutils come with g++, but the tests call cc, nm, readelf and
#   addr2line themselves; openssl is the command that makes the test CA.
# - clang-14 with its runtimes builds the libFuzzer targets and the
#   ThreadSanitizer suite; llvm-14's symbolizer gives their reports file and
#   line; libc6-dbg names glibc's own functions in those reports (the TSan
#   suppressions match one of them); clang-format-14 and clang-tidy-14 are
#   the source gates of scripts/lint.
# - s-nail and git-email (which brings git) are what the command's tests mail
#   through as sendmail; man-db and bash-completion render its manual pages
#   and load its completion; perl's MIME-tools is a second reader of what the
#   library composes.
# - postfix ships smtp-sink, the benchmarks' sink (installed without a mail
#   configuration, so it never starts an MTA); curl, msmtp and time are what
#   the benchmarks compare with and measure peak memory by.
KIVOSMTP_PACKAGES=(
    gcc g++ binutils cmake make pkg-config openssl ca-certificates
    clang-14 libclang-rt-14-dev llvm-14 libc6-dbg clang-format-14 clang-tidy-14
    libssl-dev libcurl4-openssl-dev libmagic-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-aiosmtpd python3-cryptography iproute2 util-linux
    libmime-tools-perl
    s-nail git-email git man-db bash-completion
    postfix curl time devscripts msmtp
)

kivosmtp_missing_packages() {
    local p
    for p in "${KIVOSMTP_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

kivosmtp_install_packages() {
    local missing
    mapfile -t missing < <(kivosmtp_missing_packages)
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    # sudo resets the environment, so the front end is set on its far side.
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    # postfix only for its smtp-sink: no mail configuration, no daemon.
    if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
        echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections
    fi
    "${sudo[@]}" apt-get update -q
    # --no-remove: set-up never takes anything away, so a machine whose mail
    # system conflicts with one of these packages gets apt's refusal instead
    # of losing its MTA.
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends --no-remove "${missing[@]}"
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
