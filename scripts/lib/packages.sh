# Debian packages the project needs, and a helper that installs the missing
# ones (as root) or names them and stops.  Sourced by the scripts beside it.
# shellcheck shell=bash disable=SC2034  # the lists are read by the scripts

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config zlib1g-dev libgtest-dev
                libfuse3-dev fuse3 util-linux coreutils)
# The package test checks the manual pages with groff and, where it is
# present (always under CI), the units with systemd-analyze; the cycle's
# trace test runs the collector under strace.  scripts/test reads ctest's
# JUnit report with Debian's /usr/bin/python3, whose xml.etree comes with
# python3 (libpython3-stdlib) and not with python3-minimal alone.
TEST_PACKAGES=(groff-base dpkg strace python3)
[[ -n ${CI:-} ]] && TEST_PACKAGES+=(systemd)
# scripts/package builds with these, and its tests check and boot the
# packages with lintian and systemd-nspawn.
DEB_PACKAGES=(build-essential debhelper dpkg-dev)
PACKAGE_TEST_PACKAGES=(lintian systemd systemd-container)

# Tests that run side by side may install at the same time; apt takes one
# at a time, so they queue on this lock rather than fail on apt's own.
APT_QUEUE=/var/lock/telemetry-path-apt

missing_packages() {
	local pkg
	MISSING=()
	for pkg in "$@"; do
		[[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) == \
			*'install ok installed' ]] || MISSING+=("$pkg")
	done
}

ensure_packages() {
	missing_packages "$@"
	((${#MISSING[@]} == 0)) && return 0
	if [[ $(id -u) -ne 0 ]]; then
		echo "missing Debian packages: ${MISSING[*]}" >&2
		echo "install them with: sudo apt-get install ${MISSING[*]}" >&2
		exit 1
	fi
	(
		flock 9
		missing_packages "$@"
		((${#MISSING[@]} == 0)) && exit 0
		echo "installing ${MISSING[*]}" >&2
		apt-get update -qq
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
			"${MISSING[@]}" >/dev/null
	) 9>"$APT_QUEUE"
}

# cross_packages ARCH: for a board's Debian architecture (arm64, armhf), adds
# the architecture to dpkg (as root) and sets CROSS_PACKAGES to its cross
# compilers, its libraries (libstdc++ too, for dpkg-shlibdeps), its
# pkg-config (the one named by its triplet, which debhelper's cross builds
# call) and the emulator that runs its programs.
#   cross_packages arm64 && ensure_packages "${CROSS_PACKAGES[@]}"
cross_packages() {
	local arch=$1
	case $arch in
	arm64 | armhf) ;;
	*) echo "unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
	esac
	if ! grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)"; then
		if [[ $(id -u) -ne 0 ]]; then
			echo "architecture $arch is not enabled" >&2
			echo "enable it with: sudo dpkg --add-architecture $arch" >&2
			exit 1
		fi
		(
			flock 9
			dpkg --add-architecture "$arch"
			apt-get update -qq
		) 9>"$APT_QUEUE"
	fi
	CROSS_PACKAGES=(crossbuild-essential-"$arch" zlib1g-dev:"$arch"
	                libfuse3-dev:"$arch" libgtest-dev:"$arch"
	                libstdc++6:"$arch" pkgconf:"$arch" qemu-user-static)
}
