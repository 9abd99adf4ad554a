#!/usr/bin/env bash
# Checks the Debian packages that scripts/package built: what each holds,
# their architecture and dependencies, the administrator's list of sources
# as a conffile, stripped and hardened programs with their debug symbols
# apart, clean manual pages and units, and lintian.
#   package_test.sh PACKAGE_DIR [ARCH]    the packages in PACKAGE_DIR/ARCH/
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
arch=${2:-$(dpkg --print-architecture)}
dir=$(cd "$1/$arch" && pwd) || fatal "no packages in $1/$arch"
work=$(mktemp -d "$dir/package_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# lintian and systemd-analyze, where root can install them.
if [[ $(id -u) -eq 0 ]]; then
	# shellcheck source=scripts/lib/packages.sh
	source "$(dirname "$0")/../scripts/lib/packages.sh"
	ensure_packages lintian systemd
fi
changelog=("$dir"/telemetry-path-*/debian/changelog)
version=$(dpkg-parsechangelog -l "${changelog[0]}" -S Version)

# Every file of each package, besides its directories.
telemetry_path=(
	etc/default/package-sender
	lib/systemd/system/cpu-freq-writer.service
	lib/systemd/system/package-sender.path
	lib/systemd/system/package-sender.service
	lib/systemd/system/telemetry-producer@.service
	usr/bin/cpu_freq_writer
	usr/bin/package_sender
	usr/share/doc/telemetry-path/changelog.gz
	usr/share/doc/telemetry-path/copyright
	usr/share/man/man1/cpu_freq_writer.1.gz
	usr/share/man/man1/package_sender.1.gz
	usr/share/man/man7/telemetry-path.7.gz
	usr/libexec/telemetry-path/check
	usr/share/lintian/overrides/telemetry-path
)
packet_receiver_stub=(
	lib/systemd/system/packet-receiver-stub.service
	usr/bin/packet_receiver_stub
	usr/libexec/packet-receiver-stub/mount-point
	usr/share/doc/packet-receiver-stub/changelog.gz
	usr/share/doc/packet-receiver-stub/copyright
	usr/share/man/man1/packet_receiver_stub.1.gz
)
# Package, the dependencies it must have, those it must not have: the
# programs need no C++ library at run time, the collector and the producer
# no FUSE, the stand-in no zlib.
dependencies=(
	"telemetry-path|libc6 zlib1g|fuse3 libfuse3-3 libstdc++6"
	"packet-receiver-stub|libc6 libfuse3-3 fuse3|zlib1g libstdc++6"
)

deb_of() { echo "$dir/${1}_${version}_$arch.deb"; }

check_contents() {  # package, then the files it must hold, and no others
	local pkg=$1 deb; shift
	deb=$(deb_of "$pkg")
	[[ -f $deb ]] || { fail "no $deb"; return; }
	[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
		fail "$pkg is built for $(dpkg-deb -f "$deb" Architecture), not $arch"
	dpkg-deb --fsys-tarfile "$deb" | tar -t |
		sed -n 's|^\./||; /[^/]$/p' | sort >"$work/held"
	printf '%s\n' "$@" | sort | diff - "$work/held" >"$work/diff" ||
		fail "$pkg holds other files than expected:
$(cat "$work/diff")"
	mkdir -p "$work/root"
	dpkg-deb -x "$deb" "$work/root"
}
check_contents telemetry-path "${telemetry_path[@]}"
check_contents packet-receiver-stub "${packet_receiver_stub[@]}"
root=$work/root

# The list of sources is the administrator's: a conffile, /tmp/pipeTwo alone
# as installed; the producers' directory is there for them to fill.
conffiles=$(dpkg-deb --ctrl-tarfile "$(deb_of telemetry-path)" |
	tar -xO ./conffiles 2>/dev/null || true)
[[ $conffiles == /etc/default/package-sender ]] ||
	fail "telemetry-path's conffiles are not /etc/default/package-sender:" \
		"$conffiles"
sources=$(sed -n 's/^SOURCES=//p' "$root/etc/default/package-sender")
[[ $sources == '"/tmp/pipeTwo"' ]] ||
	fail "the installed list of sources is $sources, not \"/tmp/pipeTwo\""
[[ -d $root/etc/telemetry-path/producers ]] ||
	fail "telemetry-path has no /etc/telemetry-path/producers"

for entry in "${dependencies[@]}"; do
	IFS='|' read -r pkg needed unwanted <<<"$entry"
	depends=$(dpkg-deb -f "$(deb_of "$pkg")" Depends | tr ',' '\n' |
		sed 's/^ *//; s/[ :].*//')
	for dep in $needed; do
		grep -qx "$dep" <<<"$depends" || fail "$pkg does not depend on $dep"
	done
	for dep in $unwanted; do
		! grep -qx "$dep" <<<"$depends" || fail "$pkg depends on $dep"
	done
done

# Stripped, with the symbols in the -dbgsym package under the same build
# id; hardened as dpkg-buildflags' hardening=+all makes them.
for program in package_sender cpu_freq_writer packet_receiver_stub; do
	elf=$root/usr/bin/$program
	[[ -f $elf ]] || continue
	sections=$(readelf -S -W "$elf")
	! grep -q ' \.symtab ' <<<"$sections" || fail "$program is not stripped"
	dynamic=$(readelf -d -W "$elf")
	grep -q 'FLAGS_1.*NOW.*PIE' <<<"$dynamic" ||
		fail "$program is not a PIE bound now"
	# Each output is read whole: a grep -q that stops at its match would
	# end the writer by SIGPIPE, which pipefail takes for a failure.
	segments=$(readelf -l -W "$elf")
	grep -q 'GNU_RELRO' <<<"$segments" || fail "$program has no RELRO"
	symbols=$(readelf --dyn-syms -W "$elf")
	grep -q '__stack_chk_fail' <<<"$symbols" ||
		fail "$program has no stack protector"
	id=$(readelf -n "$elf" | sed -n 's/^ *Build ID: //p')
	pkg=telemetry-path
	[[ $program == packet_receiver_stub ]] && pkg=packet-receiver-stub
	dbgsym=$dir/${pkg}-dbgsym_${version}_$arch.deb
	debug_files=$(dpkg-deb -c "$dbgsym" 2>/dev/null || true)
	grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" \
		<<<"$debug_files" ||
		fail "$program's debug symbols (build id $id) are not in $dbgsym"
done

for page in "$root"/usr/share/man/man[17]/*.[17].gz; do
	warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
	[[ -z $warnings ]] || fail "${page##*/}: $warnings"
done

# Each unit starts a program of the packages, and systemd finds the units
# sound (with the programs where the packages were unpacked).
mkdir "$work/units"
for unit in "$root"/lib/systemd/system/*; do
	while read -r program; do
		[[ -x $root$program ]] ||
			fail "${unit##*/} runs $program, which no package holds"
	done < <(sed -e ':a' -e '/\\$/{N;s/\\\n[[:space:]]*/ /;ta}' "$unit" |
		sed -n 's/^Exec[A-Za-z]*=[-@:+!]*//p' |
		grep -o '/usr/[^ ]*' | grep -vxE '/usr/bin/(stdbuf|systemd-cat)')
	sed -E "s#([[:space:]=])(/usr/(bin|libexec)/)#\\1$root\\2#g
		s#$root/usr/bin/(stdbuf|systemd-cat)#/usr/bin/\\1#g" \
		"$unit" >"$work/units/${unit##*/}"
done
# An instance of the producer template, as systemd-analyze takes no template.
cp "$work/units/telemetry-producer@.service" \
	"$work/units/telemetry-producer@load.service"
if command -v systemd-analyze >/dev/null; then
	systemd-analyze verify --man=no "$work"/units/* ||
		fail "systemd-analyze verify finds fault with the units"
	for unit in package-sender.service cpu-freq-writer.service \
		telemetry-producer@load.service; do
		systemd-analyze security --offline=yes --threshold=15 \
			"$work/units/$unit" >"$work/security" 2>&1 ||
			fail "$unit is exposed more than 1.5: $(tail -n 1 "$work/security")"
	done
elif [[ -n ${CI:-} ]]; then
	fail "systemd-analyze is missing"
else
	echo "systemd-analyze is missing: the units are not verified"
fi

if command -v lintian >/dev/null; then
	lintian --fail-on error,warning "$dir"/*_"$arch".changes \
		>"$work/lintian" 2>&1 ||
		fail "lintian finds errors or warnings:
$(cat "$work/lintian")"
elif [[ -n ${CI:-} ]]; then
	fail "lintian is missing"
else
	echo "lintian is missing: the packages are not checked with it"
fi

if ((failures == 0)); then
	echo "telemetry-path and packet-receiver-stub $version ($arch) hold" \
		"${#telemetry_path[@]} + ${#packet_receiver_stub[@]} files as expected"
fi
finish
