#!/usr/bin/env bash
# The Debian packages cross-built for a board: named and marked for its
# architecture, their programs built for it, and those programs, unpacked,
# running the whole path under the emulator in a private namespace (the
# packaged stand-in at /dev/packet_receiver, the packaged collector on
# /tmp/pipeTwo, the packaged producer on a simulated cpufreq file) until the
# stand-in records the reading.
#   tests/cross_package_test.sh ARCH SOURCE_DIR BUILD_DIR
# BUILD_DIR is a native build, for its sandbox_run; the packages are built
# under BUILD_DIR/cross-package/ARCH/.
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
arch=$1
src=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)

case $arch in
arm64) triplet=aarch64-linux-gnu machine=AArch64 ;;
armhf) triplet=arm-linux-gnueabihf machine=ARM ;;
*) fatal "unknown architecture '$arch'" ;;
esac
emulator=$(cmake -DARCH="$arch" -P "$src/cmake/emulator.cmake")
read -r -a emulator_words <<<"$emulator"

# scripts/package installs what is missing, but only as root.
if [[ $(id -u) -ne 0 ]]; then
	for tool in "$triplet-g++" "${emulator_words[0]}" dpkg-buildpackage dh; do
		command -v "$tool" >/dev/null ||
			skip_or_fail "no $tool for the $arch packages:" \
				"run scripts/test --arch $arch as root once"
	done
fi

out=$build/cross-package
if ! listed=$("$src/scripts/package" --arch "$arch" --dir "$out" 2>&1); then
	echo "$listed"
	fatal "scripts/package --arch $arch failed"
fi
# The version scripts/package gave them, from the changelog of its build
# copy (a build after a release has its own entry there).
changelog=("$out/$arch"/telemetry-path-*/debian/changelog)
version=$(dpkg-parsechangelog -l "${changelog[0]}" -S Version)
root=$out/$arch/root
rm -rf "$root"
for pkg in telemetry-path packet-receiver-stub; do
	deb=$out/$arch/${pkg}_${version}_$arch.deb
	grep -qxF "$deb" <<<"$listed" || fatal "scripts/package did not give $deb"
	[[ $(dpkg-deb -f "$deb" Package) == "$pkg" ]] ||
		fail "$deb is the package $(dpkg-deb -f "$deb" Package)"
	[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
		fail "$deb is for $(dpkg-deb -f "$deb" Architecture), not $arch"
	dpkg-deb -x "$deb" "$root"
done

programs=(package_sender cpu_freq_writer packet_receiver_stub)
for program in "${programs[@]}"; do
	path=$root/usr/bin/$program
	[[ -x $path ]] || { fail "no /usr/bin/$program in the packages"; continue; }
	header=$(readelf -h "$path") ||
		{ fail "$program is not an ELF file"; continue; }
	grep -Eq "^ *Machine: +$machine\$" <<<"$header" ||
		fail "$program is not built for $machine:" \
			"$(grep Machine <<<"$header")"
	if [[ $arch == armhf ]]; then
		grep -q 'hard-float ABI' <<<"$header" ||
			fail "$program is not built for the hard-float ABI"
	fi
done

# Programs that are missing or built for another machine cannot run the path.
((failures == 0)) || finish

# The whole path in the private mounts, each program under the emulator.
run_path() {
	local bin=$1 pid
	shift
	local emulator=("$@")
	stub='' sender='' writer=''
	trap 'kill $stub $sender $writer 2>/dev/null; wait' EXIT
	echo 2400000 >/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq

	# Waits up to 30 s for the test in $1 to hold while the processes
	# after it live.
	await() {
		local what=$1 deadline=$((SECONDS + 30))
		shift
		until eval "$what"; do
			for pid in "$@"; do
				kill -0 "$pid" 2>/dev/null || {
					echo "FAIL: a program ended before: $what"
					tail -n 5 /tmp/*.out /tmp/device.log 2>/dev/null
					return 1
				}
			done
			((SECONDS < deadline)) || {
				echo "FAIL: 30 s passed without: $what"
				tail -n 5 /tmp/*.out /tmp/device.log 2>/dev/null
				return 1
			}
			sleep 0.1
		done
	}

	"${emulator[@]}" "$bin/packet_receiver_stub" --log /tmp/device.log \
		>/tmp/stub.out 2>&1 &
	stub=$!
	await "grep -q ' /dev/packet_receiver .* - fuse' /proc/self/mountinfo" \
		$stub || return 1
	"${emulator[@]}" "$bin/package_sender" /tmp/pipeTwo >/tmp/sender.out 2>&1 &
	sender=$!
	await "[[ -p /tmp/pipeTwo ]]" $stub $sender || return 1
	"${emulator[@]}" "$bin/cpu_freq_writer" >/tmp/writer.out 2>&1 &
	writer=$!
	await "grep -q ' 34 SENDER=0x91 VALUE_ID=0 VALUE=2.400\$' /tmp/device.log" \
		$stub $sender $writer || return 1
}

status=0
"$build/bin/sandbox_run" --fuse --cpufreq bash -c \
	"$(declare -f run_path); run_path \"\$@\"" run_path \
	"$root/usr/bin" "${emulator_words[@]}" || status=$?
((status != 125)) || skip_or_fail "sandbox_run could not make the sandbox"
((status == 0)) || fatal "the packaged programs did not run the path"
echo "ok: $arch packages ${version}: ${programs[*]} ran the path under" \
	"${emulator_words[0]}"
