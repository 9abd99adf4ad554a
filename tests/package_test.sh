#!/usr/bin/env bash
# Installs the build into staging trees by component, builds the Debian
# package, and checks that both hold the programs, the manual pages and the
# systemd units, and that the units are sound.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "$build/package_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_files() {  # root, then paths that must be there
	local root=$1 path; shift
	for path in "$@"; do
		[[ -f $root/$path ]] || fail "$root lacks $path"
	done
}

programs=(bin/package_sender bin/cpu_freq_writer
          share/man/man1/package_sender.1 share/man/man1/cpu_freq_writer.1
          lib/systemd/system/package-sender.service
          lib/systemd/system/cpu-freq-writer.service)
stand_in=(bin/packet_receiver_stub share/man/man1/packet_receiver_stub.1)

cmake --install "$build" --prefix "$work/programs" --component programs >/dev/null
expect_files "$work/programs" "${programs[@]}"
[[ ! -e $work/programs/bin/packet_receiver_stub ]] ||
	fail "the stand-in is installed with the programs"
cmake --install "$build" --prefix "$work/stand-in" --component stand-in >/dev/null
expect_files "$work/stand-in" "${stand_in[@]}"
[[ $(find "$work/stand-in" -type f | wc -l) -eq ${#stand_in[@]} ]] ||
	fail "the stand-in component holds more than the stand-in"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$work/deb/telemetry-path.deb
[[ -f $deb ]] || { fail "cpack made no $deb"; exit 1; }
dpkg-deb -x "$deb" "$work/root"
for path in "${programs[@]}" "${stand_in[@]}"; do
	expect_files "$work/root" "${prefix#/}/$path"
done
depends=$(dpkg-deb -f "$deb" Depends)
for dep in zlib1g libfuse3-3; do
	[[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

for page in "$work/root/${prefix#/}"/share/man/man1/*.1; do
	warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
	[[ -z $warnings ]] || fail "$page: $warnings"
done

units=("$work/root/${prefix#/}"/lib/systemd/system/*.service)
for unit in "${units[@]}"; do
	exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
	program=${exec_start##*stdbuf -oL }
	program=${program%% *}
	[[ -x $work/root$program ]] || fail "$unit starts $program, which the package lacks"
	grep -q '^PrivateTmp=no$' "$unit" || fail "$unit has a private /tmp"
done
grep -q '^Restart=on-failure$' "$work/root/${prefix#/}/lib/systemd/system/package-sender.service" ||
	fail "the collector is not restarted on failure"
grep -q '^Restart=always$' "$work/root/${prefix#/}/lib/systemd/system/cpu-freq-writer.service" ||
	fail "the producer is not restarted always"

if command -v systemd-analyze >/dev/null; then
	# Checked on the host's systemd, with the programs where the package
	# unpacked them.
	mkdir "$work/verify"
	for unit in "${units[@]}"; do
		sed "s|-oL $prefix/|-oL $work/root$prefix/|" "$unit" >"$work/verify/${unit##*/}"
	done
	systemd-analyze verify --man=no "$work"/verify/*.service ||
		fail "systemd-analyze verify finds fault with the units"
elif [[ -n ${CI:-} ]]; then
	fail "systemd-analyze is missing"
else
	echo "systemd-analyze is missing: the units are not verified"
fi

((failures == 0)) || exit 1
echo "package and install trees hold ${#programs[@]} + ${#stand_in[@]} files; units verified"
