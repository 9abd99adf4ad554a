# Debian packages the project needs, and a helper that installs the missing
# ones (as root) or names them and stops.  Sourced by the scripts beside it.

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config zlib1g-dev libgtest-dev
                libfuse3-dev fuse3 util-linux coreutils)
# The package test checks the manual pages with groff and, where it is
# present (always under CI), the units with systemd-analyze.
TEST_PACKAGES=(groff-base dpkg)
[[ -n ${CI:-} ]] && TEST_PACKAGES+=(systemd)

ensure_packages() {
	local missing=() pkg
	for pkg in "$@"; do
		dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null |
			grep -q 'install ok installed' || missing+=("$pkg")
	done
	((${#missing[@]} == 0)) && return 0
	if [[ $(id -u) -ne 0 ]]; then
		echo "missing Debian packages: ${missing[*]}" >&2
		echo "install them with: sudo apt-get install ${missing[*]}" >&2
		exit 1
	fi
	echo "installing ${missing[*]}" >&2
	apt-get update -qq
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
