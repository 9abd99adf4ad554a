#!/usr/bin/env bash
# Boots Debian's systemd in a container, installs the built packages there
# with dpkg and checks the deployed path as a user would: readings reach the
# stand-in, the journal has each program's lines under its unit and name,
# progress at info and problems at warning, a crashed collector, a stopped
# producer and a device gone are handled, a second reading is added and
# taken out again through the producer template and the list of sources,
# every outage is named where an operator looks (the collector's status and
# the problems in the journal), a mistake in the list is mended with one
# command five times in a row, 200 sources fed every 20 ms for two minutes
# flood no line out of the journal, an upgrade over running services and one
# from the previous release lose no reading and keep the list, the FIFOs are
# private, the units are sandboxed, and a remove and a purge leave nothing.
#   systemd_test.sh SOURCE_DIR PACKAGE_DIR   (packages in PACKAGE_DIR/<arch>/;
#                                            the previous release's are built
#                                            under PACKAGE_DIR/previous/)
# Root only; it skips (status 77) without the means to boot a container,
# except under CI, where it fails.  Everything it mounts is in a private
# mount namespace and goes with it, and its container and cgroup are named
# after its process, so that runs side by side stay apart.
# The checks that wait_for and the traps run are reached only through them,
# which shellcheck does not see past the final finish.
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

# The commit of the previous release, 0.1.0, whose packages are upgraded.
previous_release=fc2101a

if [[ ${1:-} != --in-namespace ]]; then
	source_dir=$(cd "$1" && pwd)
	arch=$(dpkg --print-architecture)
	package_dir=$(cd "$2/$arch" && pwd)
	[[ $(id -u) -eq 0 ]] ||
		skip_or_fail "cannot boot a container: it needs root"
	# shellcheck source=scripts/lib/packages.sh
	source "$source_dir/scripts/lib/packages.sh"
	ensure_packages "${PACKAGE_TEST_PACKAGES[@]}"
	[[ -c /dev/fuse ]] ||
		skip_or_fail "cannot boot a container: no /dev/fuse for the stand-in"
	unshare --mount --propagation private true 2>/dev/null ||
		skip_or_fail "cannot boot a container: no private mount namespace:" \
			"$(unshare --mount true 2>&1)"
	# The previous release's packages, built by its own scripts from this
	# repository's history; without the history, the upgrade is not tried.
	previous_dir=$(cd "$2" && pwd)/previous
	if "$source_dir/scripts/package" --commit "$previous_release" \
		--dir "$previous_dir" >"$2/previous.log" 2>&1; then
		previous_dir=$previous_dir/$arch
	else
		echo "no packages of $previous_release: $(tail -n 1 "$2/previous.log")"
		previous_dir=""
	fi
	exec unshare --mount --propagation private -- \
		bash "$0" --in-namespace "$package_dir" "$arch" "$previous_dir"
fi

package_dir=$2 arch=$3 previous_dir=$4
# shellcheck source=scripts/lib/packages.sh
source "$(dirname "$0")/../scripts/lib/packages.sh"
changelog=("$package_dir"/telemetry-path-*/debian/changelog)
version=$(dpkg-parsechangelog -l "${changelog[0]}" -S Version)
debs=("$package_dir/telemetry-path_${version}_$arch.deb"
      "$package_dir/packet-receiver-stub_${version}_$arch.deb")
for deb in "${debs[@]}"; do
	[[ -f $deb ]] || fatal "no $deb"
done

# The container: the host's root as the lower layer of an overlay whose
# upper layer is a tmpfs, with its own machine id.
work=$(mktemp -d "$package_dir/systemd_test.XXXXXX")
mount -t tmpfs tmpfs "$work"
mkdir "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay \
	-o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root" ||
	skip_or_fail "cannot boot a container: no overlay file system over /"
root=$work/root
# The host's packages may change while the test runs (tests beside it
# install what they need), and dpkg in the container fails on an overlay
# whose lower layer changed under its database: the container gets a copy of
# the database of its own, taken while no test installs (before /run, where
# the lock is, is replaced), and leaves the manual pages' index, which the
# host's dpkg also writes, alone.
mkdir "$work/dpkg"
(flock 9 && cp -a /var/lib/dpkg/. "$work/dpkg/") 9>"$APT_QUEUE"
rm -f "$root/var/lib/man-db/auto-update"
# The host's /run is not a tmpfs everywhere, so systemd-nspawn's own files
# there go to one.
mount -t tmpfs tmpfs /run
systemd-id128 new >"$root/etc/machine-id"
# journald's rate limit as Debian ships it, whatever the host's own
# configuration, so that a flood of lines is suppressed as on a machine the
# packages are installed on.
mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nRateLimitIntervalSec=30s\nRateLimitBurst=10000\n' \
	>"$root/etc/systemd/journald.conf.d/rate-limit.conf"
# Some machine images forbid package scripts to start services; a machine
# the packages are installed on has no such rule.
rm -f "$root/usr/sbin/policy-rc.d"
mkdir "$root/root/debs"
cp "${debs[@]}" "$root/root/debs/"
previous_debs=()
if [[ -n $previous_dir ]]; then
	changelog=("$previous_dir"/telemetry-path-*/debian/changelog)
	previous_version=$(dpkg-parsechangelog -l "${changelog[0]}" -S Version)
	for pkg in telemetry-path packet-receiver-stub; do
		previous_debs+=("$previous_dir/${pkg}_${previous_version}_$arch.deb")
	done
	mkdir "$root/root/previous"
	cp "${previous_debs[@]}" "$root/root/previous/"
fi
console=$work/console.log

# systemd-nspawn puts the container and itself into the cgroups "payload"
# and "supervisor" below its own: each run makes a cgroup for them, so that
# the containers of parallel runs stay apart, and removes it at the end.
cgroups=()
mapfile -t memberships </proc/self/cgroup
for membership in "${memberships[@]}"; do
	IFS=: read -r _ hierarchy path <<<"$membership"
	case $hierarchy in
	"") type=cgroup2 option= ;;
	name=systemd) type=cgroup option=name=systemd ;;
	*) continue ;;
	esac
	mnt=$(awk -v type="$type" -v option="$option" '{
		for (i = 7; $i != "-"; i++) {}
		if ($(i + 1) == type && (option == "" || index($(i + 3), option)))
			{ print $5; exit }
	}' /proc/self/mountinfo)
	[[ -n $mnt ]] || continue
	cgroup=${mnt%/}${path%/}/telemetry-systemd-test-$$
	if ! mkdir "$cgroup" || ! echo $$ >"$cgroup/cgroup.procs"; then
		skip_or_fail "cannot boot a container: cannot make a cgroup for it"
	fi
	cgroups+=("$cgroup")
done

nspawn="" leader=""

# Boots the container's systemd and waits until it runs.
start_container() {
	systemd-nspawn --quiet --register=no --keep-unit --link-journal=no \
		--machine="telemetry-systemd-test-$$" --bind=/dev/fuse \
		--bind="$work/dpkg:/var/lib/dpkg" --capability=all -D "$root" --boot \
		</dev/null >>"$console" 2>&1 &
	nspawn=$! leader=
	wait_for 60 booted
}

# Powers the container off, or kills it (its PID 1 with its whole PID
# namespace) when it does not go within 20 s or never booted.
stop_container() {
	[[ -n $nspawn ]] || return 0
	if [[ -n $leader ]] &&
		timeout 10 nsenter -t "$leader" -a -- systemctl poweroff \
			>/dev/null 2>&1; then
		for _ in $(seq 100); do
			kill -0 "$nspawn" 2>/dev/null || break
			sleep 0.2
		done
	fi
	[[ -n $leader ]] || find_leader || true
	[[ -z $leader ]] || kill -KILL "$leader" 2>/dev/null || true
	kill -KILL "$nspawn" 2>/dev/null || true
	wait "$nspawn" 2>/dev/null || true
	nspawn="" leader=""
}

teardown() {
	set +e
	stop_container
	local cgroup pid
	for cgroup in "${cgroups[@]}"; do
		echo $$ >"${cgroup%/*}/cgroup.procs"
		for _ in $(seq 50); do
			find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
			[[ -d $cgroup ]] || break
			while read -r pid; do
				kill -KILL "$pid" 2>/dev/null
			done < <(find "$cgroup" -name cgroup.procs -exec cat {} +)
			sleep 0.1
		done
		[[ ! -d $cgroup ]] || echo "cannot remove $cgroup" >&2
	done
	umount -R -l "$root" /run 2>/dev/null
	umount -l "$work" 2>/dev/null
	rmdir "$work" 2>/dev/null
}
trap teardown EXIT
trap 'exit 1' HUP INT TERM

c() { nsenter -t "$leader" -a -- "$@"; }

# Retries a command every 0.2 s until it succeeds or the deadline (in
# seconds) passes; fails early when the container is gone.
wait_for() {
	local deadline=$(($(date +%s) + $1)); shift
	until "$@" >/dev/null 2>&1; do
		kill -0 "$nspawn" 2>/dev/null || return 1
		(($(date +%s) < deadline)) || return 1
		sleep 0.2
	done
}

# The container's PID 1, as the host sees it.
find_leader() {
	local pid inner
	for pid in $(pgrep -P "$nspawn"); do
		inner=$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null)
		if [[ $inner == 1 ]]; then
			leader=$pid
			return 0
		fi
	done
	return 1
}
booted() {
	[[ -n $leader ]] || find_leader || return 1
	local state
	state=$(c systemctl is-system-running 2>/dev/null) || true
	[[ $state == running || $state == degraded ]]
}
if ! start_container; then
	tail -n 20 "$console"
	if [[ -n $leader ]]; then
		c systemctl is-system-running || true
		c systemctl list-jobs --no-pager || true
	fi
	skip_or_fail "cannot boot a container: systemd did not boot in it" \
		"within 60 s"
fi
echo "booted in the container as PID $leader"

# The journal's lines since the boot, as written; options go to journalctl.
journal() { c journalctl -b -o cat --no-pager "$@"; }
# A service's own lines: its unit's, which only the service (and root) can
# write, under its program's name, which leaves out systemd's lines about
# the unit; further options go to journalctl.
unit_lines() {  # unit, name, options...
	journal -u "$1" -t "$2" "${@:3}"
}
collector_lines() { unit_lines package-sender package_sender "$@"; }
freq_lines() { unit_lines cpu-freq-writer cpu_freq_writer "$@"; }
stand_in_lines() { unit_lines packet-receiver-stub packet_receiver_stub; }
show_journal() {
	c journalctl -b --no-pager -n 40 -u packet-receiver-stub \
		-u package-sender -u cpu-freq-writer -u 'telemetry-producer@*' \
		-u package-sender.path >&2
}
# The stand-in's records of the packages that match a pattern after a time
# (seconds since the epoch, as in its records): one time a line.  A record
# is matched whole after its time: its length and package, against an
# extended regular expression, one of these.
one_reading=' 34 SENDER=0x91 VALUE_ID=0 VALUE=2\.400'
two_readings=' [0-9]+ SENDER=0x91 VALUE_ID=0 VALUE=2\.400'
two_readings+=' VALUE_ID=1 VALUE=[0-9]+\.[0-9][0-9]'
three_readings="$two_readings VALUE_ID=2 VALUE=7"
packages_after() {  # pattern, time
	stand_in_lines | package="^$1\$" awk -v after="$2" '
		substr($0, index($0, " ")) ~ ENVIRON["package"] && $1 > after {
			print $1
		}'
}
at_least_packages_after() {  # count, pattern, time
	(($(packages_after "$2" "$3" | wc -l) >= $1))
}
# Fails with the message, and shows the journal, when not as many packages
# that match the pattern come after the time within 20 s.
expect_packages() {  # count, pattern, time, message
	wait_for 20 at_least_packages_after "$1" "$2" "$3" && return
	show_journal
	fail "$4"
}
now() { c date +%s.%N; }
main_pid() { c systemctl show -P MainPID "$1"; }
both_active() {
	c systemctl is-active --quiet package-sender.service cpu-freq-writer.service
}
# How many of the collector's lines an extended regular expression matches
# whole; further options go to journalctl.
collector_count() {  # pattern, options...
	collector_lines "${@:2}" | grep -cxE "$1" || true
}
# The collector's problems with the device, at warning.
failed_writes() {
	collector_count '(open|write) /dev/packet_receiver: .*' -p warning
}
# Fails when a program's progress line is among its problems.
no_progress_at_warning() {  # lines function, name
	! grep -q '^Wrote ' <<<"$("$1" -p warning)" ||
		fail "$2's progress lines are at priority warning"
}

freq=/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq
condition="cpu-freq-writer.service - Telemetry producer: CPU 0 frequency into"
condition+=" /tmp/pipeTwo was skipped because of an unmet condition check"
condition+=" (ConditionPathExists=$freq)."
# How often a unit's lines, systemd's about it among them, have a line.
times_logged() {  # unit, line
	journal -u "$1" | grep -cxF "$2" || true
}
skipped_count() { times_logged cpu-freq-writer "$condition"; }

# What an operator sees: the collector's status, and the problems of the
# collector and its producers as the README's command shows them, here those
# since a time (seconds since the epoch, from now).
collector_status() {
	c systemctl status --no-pager --full -n 20 package-sender.service 2>&1 ||
		true
}
problems() {  # time
	journal -p warning -u package-sender -u cpu-freq-writer \
		-u 'telemetry-producer@*' --since="@$1"
}
shown_since="" shown_line=""
shown_match=-F
line_shown() {
	grep -qx "$shown_match" -- "$shown_line" <<<"$(problems "$shown_since")" &&
		grep -q "$shown_match" -- "$shown_line" <<<"$(collector_status)"
}
# Fails unless, within 15 s, both the collector's status and the problems
# since the time have the line; with -E, a line the extended regular
# expression matches.
expect_named() {  # [-E] time, line, what
	shown_match=-F
	if [[ $1 == -E ]]; then
		shown_match=-E
		shift
	fi
	shown_since=$1 shown_line=$2
	wait_for 15 line_shown && return
	collector_status >&2
	problems "$1" >&2
	fail "$3 is not named where an operator looks: no '$2'"
}
# Fails when a start since the time wrote a problem; the collector's counts
# of values dropped are readings, not the start's.
expect_quiet_start() {  # time, what
	local lines
	lines=$(problems "$1" |
		grep -vxE 'Source [0-9]+: dropped [0-9]+ older values?' || true)
	[[ -z $lines ]] || fail "$2 wrote at warning: $lines"
}
# The links below /etc/systemd and /run/systemd that point at nothing.
dangling_links() {
	c find /etc/systemd /run/systemd/system -xtype l 2>/dev/null | sort || true
}
dangling_before=$(dangling_links)
# No unit of the packages is failed, and the collector's path unit is active.
none_failed() {
	local failed
	failed=$(c systemctl list-units --failed --all --plain --no-legend |
		grep -E 'package-sender|cpu-freq-writer|telemetry-producer|packet-receiver' ||
		true)
	if [[ -n $failed ]]; then
		echo "$failed"
		c systemctl status --no-pager --full "${failed%% *}" >&2 || true
		return 1
	fi
	[[ $(c systemctl show -P ActiveState package-sender.path) == active ]]
}

# --- Installed without a cpufreq file: the producer is skipped, once.
c mkdir -p /sys/devices/system/cpu/cpu0
c mount -t tmpfs -o mode=0755 cpu0 /sys/devices/system/cpu/cpu0
debs_inside=("${debs[@]/#$package_dir//root/debs}")
installed=$(now)
c dpkg -i "${debs_inside[@]}" >"$work/dpkg.log" 2>&1 ||
	{ cat "$work/dpkg.log"; fatal "dpkg -i failed"; }
list=/etc/default/package-sender
grep -qx 'SOURCES="/tmp/pipeTwo"' <<<"$(c cat "$list")" ||
	fail "$list does not list /tmp/pipeTwo alone after the install"
# shellcheck disable=SC2016  # a dpkg-query field, not the shell's
[[ $(c dpkg-query -W -f='${Conffiles}' telemetry-path) == *" $list "* ]] ||
	fail "$list is not a conffile"
skipped() { (($(skipped_count) >= 1)); }
if wait_for 20 c systemctl is-active --quiet package-sender.service; then
	wait_for 20 skipped ||
		fail "the journal does not say why the producer is not started"
	expect_named "$installed" "Source 0: /tmp/pipeTwo has no producer:\
 cpu-freq-writer.service needs $freq, which this machine does not have" \
		"a machine without a cpufreq file"
	c systemctl is-active --quiet cpu-freq-writer.service &&
		fail "the producer runs without a cpufreq file"
	count=$(skipped_count)
	# Nothing comes to wait for: two restart periods, in which a skip that
	# came back would be logged again.
	sleep 2
	(($(skipped_count) == count)) ||
		fail "the producer's skip is logged again and again"
else
	show_journal
	fail "the collector did not start after the install"
fi

# --- With a cpufreq file, the producer started on its own joins the
# collector: packages about once a second, progress under each name at
# priority info, and never under the name of a program in between.
c mkdir /sys/devices/system/cpu/cpu0/cpufreq
c sh -c "echo 2400000 >$freq"
start=$(now)
c systemctl start cpu-freq-writer.service
if wait_for 20 at_least_packages_after 6 "$one_reading" "$start"; then
	both_active || fail "the collector and the producer are not both active"
	mapfile -t times < <(packages_after "$one_reading" "$start")
	period=$(printf '%s\n' "${times[@]}" |
		awk 'NR == 1 { first = $1 } { last = $1 }
			END { printf "%.2f", (last - first) / (NR - 1) }')
	awk -v p="$period" 'BEGIN { exit !(p >= 0.5 && p <= 2.0) }' ||
		fail "packages came every $period s, not about once a second"
	echo "packages every $period s"
else
	show_journal
	fail "no readings reached the stand-in"
fi
grep -qx 'Wrote 34 bytes to /dev/packet_receiver' \
	<<<"$(collector_lines -p info..info)" ||
	fail "the journal has no progress line of package_sender at info"
grep -qx 'Wrote CPU freq: 2.400 GHz' <<<"$(freq_lines -p info..info)" ||
	fail "the journal has no progress line of cpu_freq_writer at info"
for name in stdbuf systemd-cat; do
	[[ -z $(journal -t "$name") ]] ||
		fail "the journal names a program $name"
done

# --- Any local user can write a line under the stand-in's name, but not
# among its unit's.
forged="$(now) 34 SENDER=0x91 VALUE_ID=0 VALUE=6.666"
c systemd-run --quiet --wait --uid=nobody -- \
	logger -t packet_receiver_stub "$forged"
forged_line() { journal -t packet_receiver_stub | grep -qxF "$forged"; }
wait_for 10 forged_line || fail "a user's line did not reach the journal"
! grep -qxF "$forged" <<<"$(stand_in_lines)" ||
	fail "a user's line is among the stand-in's unit's"

# --- A producer's problem goes to the journal at warning, as written: a
# frequency it cannot read.
c sh -c "echo n/a >$freq"
unreadable() {
	grep -qx 'Error reading CPU freq' <<<"$(freq_lines -p warning)"
}
wait_for 10 unreadable ||
	fail "'Error reading CPU freq' is not in the journal at warning"
no_progress_at_warning freq_lines cpu_freq_writer
c sh -c "echo 2400000 >$freq"

# --- The FIFO is the services' alone.
c test ! -e /tmp/pipeTwo || fail "there is a /tmp/pipeTwo outside the services"
mapfile -t fifos < <(c sh -c 'ls -d /tmp/systemd-private-*/tmp/pipeTwo' \
	2>/dev/null)
if ((${#fifos[@]} != 1)); then
	fail "not one FIFO shared by both services: ${fifos[*]}"
else
	fifo=${fifos[0]}
	[[ $fifo == */systemd-private-*-package-sender.service-*/tmp/pipeTwo ]] ||
		fail "the FIFO is not in the collector's private /tmp: $fifo"
	[[ $(c stat -c %F:%a "$fifo") == fifo:600 ]] ||
		fail "$fifo is $(c stat -c '%F with mode %a' "$fifo")"
	if out=$(c setpriv --reuid=65534 --regid=65534 --clear-groups \
		sh -c "exec 3<>$fifo" 2>&1); then
		fail "an unprivileged user can open $fifo"
	else
		[[ $out == *"Permission denied"* ]] ||
			fail "an unprivileged user's open of $fifo fails otherwise: $out"
	fi
fi

# --- A crashed collector: both come back and readings flow again.
collector=$(main_pid package-sender.service)
producer=$(main_pid cpu-freq-writer.service)
crash=$(now)
c systemctl kill --signal=KILL package-sender.service
came_back() {
	both_active &&
		[[ $(main_pid package-sender.service) != "$collector" ]] &&
		[[ $(main_pid cpu-freq-writer.service) != "$producer" ]] &&
		at_least_packages_after 2 "$one_reading" "$crash"
}
if ! wait_for 20 came_back; then
	show_journal
	fail "after the collector was killed, the path did not come back"
fi

# --- A collector stopped by SIGTERM from outside ends as systemd counts a
# clean end: its unit stays "active (exited)", not restarted, and its status
# says which signal stopped it; the one command brings it back.
c systemctl kill --kill-whom=main --signal=TERM package-sender.service
exited() {
	[[ $(c systemctl show -P SubState package-sender.service) == exited ]]
}
wait_for 10 exited ||
	fail "the collector stopped by SIGTERM is not shown exited:" \
		"$(collector_status)"
[[ $(c systemctl show -P StatusText package-sender.service) == \
	"Stopped by SIGTERM" ]] ||
	fail "the collector stopped by SIGTERM does not say so in its status:" \
		"$(collector_status)"
restarted=$(now)
c systemctl restart package-sender.service
expect_packages 2 "$one_reading" "$restarted" \
	"after the collector stopped by SIGTERM was restarted, no readings"

# --- A stopped producer: the collector says so and waits.
c systemctl stop cpu-freq-writer.service
reopening="Pipe '/tmp/pipeTwo' closed by writer. Reopening..."
reopened() { [[ $(collector_lines | tail -n 1) == "$reopening" ]]; }
if wait_for 10 reopened; then
	stopped=$(now)
	# Nothing comes to wait for: a window in which a collector that did not
	# wait would send packages or end.
	sleep 2.5
	c systemctl is-active --quiet package-sender.service ||
		fail "the collector did not wait for the next producer"
	[[ -z $(packages_after "$one_reading" "$stopped") ]] ||
		fail "packages reached the stand-in without a producer"
else
	show_journal
	fail "the collector did not report the producer gone"
fi

# --- The device gone under a running collector (the stand-in ended by
# itself, here on SIGTERM, with no stop job to take the collector along):
# the first failed open is in the journal at warning, as written (the
# following ones are counted for a summary a minute later), and once the
# stand-in is back the collector writes again.
c systemctl start cpu-freq-writer.service
resumed=$(now)
expect_packages 1 "$one_reading" "$resumed" \
	"no packages once the producer was started again"
failed_opens() {
	collector_count 'open /dev/packet_receiver: [^:]+' -p warning
}
opens_before=$(failed_opens)
c systemctl kill --signal=TERM packet-receiver-stub.service
device_gone() { (($(failed_opens) >= opens_before + 1)); }
if wait_for 20 device_gone; then
	c systemctl is-active --quiet package-sender.service ||
		fail "the collector ended with the device gone"
else
	show_journal
	fail "the collector's failed opens are not in the journal at warning"
fi
no_progress_at_warning collector_lines package_sender
c systemctl start packet-receiver-stub.service
back=$(now)
expect_packages 1 "$one_reading" "$back" \
	"no packages once the stand-in was back"

# --- A stopped stand-in stops the collector before it, so that no write
# fails, and the collector comes back once the stand-in is started again.
writes_before=$(failed_writes)
c systemctl stop packet-receiver-stub.service
! c systemctl is-active --quiet package-sender.service ||
	fail "the collector runs on with the stand-in stopped"
# Started without a device, as at a boot without the driver, it is skipped,
# and says why.
mark=$(now)
c systemctl start package-sender.service || true
expect_named "$mark" "No /dev/packet_receiver: neither its driver nor the\
 stand-in (packet-receiver-stub.service) is there; package-sender.path\
 starts the collector once it appears" "a machine without the device"
! c systemctl is-active --quiet package-sender.service ||
	fail "the collector runs without a device"
c systemctl start packet-receiver-stub.service
back=$(now)
expect_packages 1 "$one_reading" "$back" \
	"no packages once the stand-in was started again"
(($(failed_writes) == writes_before)) ||
	fail "writes failed with the stand-in stopped:" \
		"$(collector_lines -p warning | tail -n 2)"

# --- A second reading, the operator's way: an executable among the
# producers, its FIFO at the end of the list, its instance of the producer
# template enabled and the collector restarted.  Packages carry both, the
# frequency at index 0.
producers=/etc/telemetry-path/producers
set_sources() {  # FIFO...
	c sed -i "s|^SOURCES=.*|SOURCES=\"$*\"|" "$list"
}

# Adds a reading as an operator would: the executable NAME among the
# producers, with its body, the list set to the FIFOs given, its producer
# enabled and the collector restarted.  Packages then match kept.
put_in() {  # NAME body kept FIFO...
	local name=$1 body=$2 kept=$3 added
	shift 3
	printf '#!/bin/sh\n%s\n' "$body" >"$root$producers/$name"
	chmod 755 "$root$producers/$name"
	set_sources "$@"
	c systemctl enable --quiet --now "telemetry-producer@$name.service"
	c systemctl restart package-sender.service
	added=$(now)
	expect_packages 2 "$kept" "$added" "packages do not carry $name's reading"
}

# Takes a reading out as an operator would: its producer NAME disabled and
# removed, the list set to the FIFOs given and the collector restarted.
# Packages then match kept, and none matches gone.
take_out() {  # NAME kept gone FIFO...
	local name=$1 kept=$2 gone=$3 removed
	shift 3
	c systemctl disable --quiet --now "telemetry-producer@$name.service"
	set_sources "$@"
	rm "$root$producers/$name"
	c systemctl restart package-sender.service
	removed=$(now)
	expect_packages 2 "$kept" "$removed" \
		"without $name, packages do not carry the other readings"
	[[ -z $(packages_after "$gone" "$removed") ]] ||
		fail "packages carry $name after it was taken out"
}

put_in load "while sleep 1; do cut -d' ' -f1 /proc/loadavg; done" \
	"$two_readings" /tmp/pipeTwo /tmp/load
fifo=$(c sh -c 'ls -d /tmp/systemd-private-*-package-sender.*/tmp/load' \
	2>/dev/null || true)
[[ -n $fifo && $(c stat -c %F:%a "$fifo") == fifo:600 ]] ||
	fail "/tmp/load is not a FIFO of mode 0600 in the collector's /tmp"

# --- A restart of the collector brings both readings back, from a new
# collector and new producers.
producer_units=(package-sender cpu-freq-writer telemetry-producer@load)
main_pids() {
	local unit
	for unit in "${producer_units[@]}"; do main_pid "$unit.service"; done
}
mapfile -t before < <(main_pids)
c systemctl restart package-sender.service
restarted=$(now)
all_new() {
	local i after
	mapfile -t after < <(main_pids)
	for i in "${!before[@]}"; do
		[[ ${after[i]} != 0 && ${after[i]} != "${before[i]}" ]] || return 1
	done
}
wait_for 20 all_new ||
	fail "a restart of the collector did not bring a new collector and" \
		"new producers"
expect_packages 2 "$two_readings" "$restarted" \
	"a restart of the collector did not bring both readings back"

# --- A listed FIFO without a producer holds up every cycle, and is named:
# its executable missing, then its producer not enabled, by the check before
# the collector; the FIFO without a writer, and then a producer that runs and
# writes nothing, which only the collector can tell, by the collector after
# 10 s of the wait, in its line at warning and in its status.
status_is() {  # pattern
	grep -qE "^ *Status: \"$1\"$" <<<"$(collector_status)"
}
# The status of a wait on source 2, /tmp/mute, that began after the time
# (seconds since the epoch) and within 20 s of it, in local time as the
# collector shows it (the container's /etc/localtime is the host's).
waiting_since=""
shown_waiting() {
	local t times=()
	for ((t = ${waiting_since%.*}; t <= ${waiting_since%.*} + 20; t++)); do
		printf -v "times[${#times[@]}]" '%(%H:%M:%S)T' "$t"
	done
	local IFS='|'
	status_is "Waiting on /tmp/mute \(source 2\) since (${times[*]})"
}
# Fails unless the collector names the wait on /tmp/mute, begun after the
# time, within 15 s of its 10 s, in the journal and in its status.
# The waiting line comes with the collector's first tick after 10 s, so it
# says 10 s, or more where a busy machine has delayed that tick.
expect_wait_named() {  # time, what
	waiting_since=$1
	expect_named -E "$1" "Source 2: waiting on '/tmp/mute' for 1[0-4] s" \
		"$2 (the collector's wait)"
	wait_for 5 shown_waiting ||
		fail "the collector's status does not name the FIFO it waits on for" \
			"$2: $(collector_status)"
}
set_sources /tmp/pipeTwo /tmp/load /tmp/mute
mark=$(now)
c systemctl restart package-sender.service
expect_named "$mark" "Source 2: /tmp/mute has no producer:\
 $producers/mute is missing" "a listed FIFO without its producer's executable"
expect_wait_named "$mark" "a listed FIFO without a writer"
printf '#!/bin/sh\nexec sleep 100000\n' >"$root$producers/mute"
chmod 755 "$root$producers/mute"
mark=$(now)
c systemctl restart package-sender.service
expect_named "$mark" "Source 2: /tmp/mute has no producer:\
 telemetry-producer@mute.service is not enabled\
 (systemctl enable --now telemetry-producer@mute)" \
	"a listed FIFO whose producer is not enabled"
c systemctl enable --quiet --now telemetry-producer@mute.service
mark=$(now)
c systemctl restart package-sender.service
expect_wait_named "$mark" "a producer that writes nothing"
# Taken out once it runs again.
wait_for 20 c systemctl is-active --quiet telemetry-producer@mute.service ||
	fail "the producer that writes nothing did not start again"
c systemctl disable --quiet --now telemetry-producer@mute.service
none_failed || fail "a producer taken out is failed"
rm "$root$producers/mute"
set_sources /tmp/pipeTwo /tmp/load
c systemctl restart package-sender.service
restarted=$(now)
expect_packages 2 "$two_readings" "$restarted" \
	"with the mute producer taken out, packages do not carry both readings"
wait_for 5 status_is 'Sending packages of 2 sources' ||
	fail "with the list mended, the collector's status does not show the" \
		"packages going out: $(collector_status)"

# --- Five mistakes in the list in a row, each named where an operator
# looks, the collector's unit left "active (exited)" and nothing else
# stopped or failed; each mended with the one command the documents give,
# which brings back the collector, its path unit and every producer, and a
# start that writes nothing at warning (no race over a FIFO's mkfifo).
saved_list=$(c cat "$list")
write_list() { c sh -c "cat >$list"; }
mistake() {  # round
	case $1 in
	1)
		set_sources /tmp/pipeTwo /tmp/load /tmp/pipeTwo
		echo "Sources 0 and 2 in $list are the same FIFO: '/tmp/pipeTwo' and" \
			"'/tmp/pipeTwo'; the collector is not started"
		;;
	2)
		set_sources
		echo "SOURCES in $list lists no FIFO; the collector is not started"
		;;
	3)
		c rm "$list"
		echo "No list of sources: $list is missing; the collector is not started"
		;;
	4)
		set_sources /tmp/pipeTwo /tmp/load /tmp//load
		echo "Sources 1 and 2 in $list are the same FIFO: '/tmp/load' and" \
			"'/tmp//load'; the collector is not started"
		;;
	5)
		c sed -i '/^SOURCES=/d' "$list"
		echo "SOURCES in $list lists no FIFO; the collector is not started"
		;;
	esac
}
# The collector's unit stays active (exited) and is not restarted; its path
# unit and its producers are not failed.
held() {
	[[ $(c systemctl show -P SubState package-sender.service) == exited ]] &&
		none_failed
}
for round in 1 2 3 4 5; do
	mark=$(now)
	line=$(mistake "$round")
	c systemctl restart package-sender.service
	expect_named "$mark" "$line" "mistake $round in the list"
	if ! wait_for 15 held; then
		c systemctl status --no-pager --full package-sender.service \
			package-sender.path "${producer_units[@]/%/.service}" >&2 || true
		fail "mistake $round: the collector's unit is not held, or a unit" \
			"failed: $(none_failed)"
	fi
	write_list <<<"$saved_list"
	mapfile -t before < <(main_pids)
	mark=$(now)
	c systemctl restart package-sender.service
	restarted=$(now)
	wait_for 20 all_new ||
		fail "mistake $round mended: the restart did not bring a new" \
			"collector and new producers"
	expect_packages 2 "$two_readings" "$restarted" \
		"mistake $round mended: packages do not carry both readings"
	none_failed || fail "mistake $round mended: a unit is failed"
	expect_quiet_start "$mark" "mistake $round mended: the start"
done

# --- A producer faster than the cycle: its older values are dropped and
# counted, at warning; its standard error is in the journal at warning
# under its name, as written (a level prefix left as it is).  Taken out
# again, as the last source, and with its executable gone its unit is
# skipped, the journal says why.
complaint='<6>fast: seven at a time'
put_in fast "echo '$complaint' >&2; while sleep 0.05; do echo 7; done" \
	"$three_readings" /tmp/pipeTwo /tmp/load /tmp/fast
dropped() {
	grep -qE '^Source 2: dropped [0-9]+ older values?( in [0-9]+ s)?$' \
		<<<"$(collector_lines -p warning)"
}
wait_for 20 dropped ||
	fail "the dropped values are not in the journal at warning"
no_progress_at_warning collector_lines package_sender
complained() {
	grep -qxF "$complaint" \
		<<<"$(unit_lines telemetry-producer@fast fast -p warning..warning)"
}
wait_for 10 complained ||
	fail "a producer's standard error is not in the journal at warning" \
		"as written"
take_out fast "$two_readings" "$three_readings" /tmp/pipeTwo /tmp/load
c systemctl start telemetry-producer@fast.service
no_executable="telemetry-producer@fast.service - Telemetry producer fast:"
no_executable+=" $producers/fast into /tmp/fast was skipped because of an"
no_executable+=" unmet condition check"
no_executable+=" (ConditionFileIsExecutable=$producers/fast)."
fast_skipped() {
	(($(times_logged telemetry-producer@fast "$no_executable") >= 1))
}
wait_for 10 fast_skipped ||
	fail "the journal does not say why a producer without its executable" \
		"is not started"
c systemctl is-active --quiet telemetry-producer@fast.service &&
	fail "a producer runs without its executable"

# --- Never a flood: 200 sources fed every 20 ms for two minutes, by one
# producer of the template that writes its own FIFO and 199 more, made by a
# drop-in of its unit before it opens its own.  Each source drops older
# values every cycle and most are left out of every package, yet the
# collector's reports come once at once and then as a summary a minute (at
# most four lines per source and kind: at once, two summaries and the rest
# at the stop), journald suppresses none of its lines, and a device that
# fails meanwhile is in the journal at warning and in the collector's
# status, which then tells that packages go out again.
our_units='(package-sender|cpu-freq-writer|telemetry-producer@[^ ]*|packet-receiver-stub)\.service'
flood_sources=(/tmp/feed)
for i in $(seq 199); do flood_sources+=("/tmp/feed.d/$i"); done
flood_package=' [0-9]+ SENDER=0x91 VALUE_ID=0 VALUE=7 VALUE_ID=1 VALUE=7'
flood_package+='( VALUE_ID=[0-9]+ VALUE=7)*'
dropins=$root/etc/systemd/system/telemetry-producer@feed.service.d
mkdir -p "$dropins"
cat >"$dropins/fifos.conf" <<'UNIT'
[Service]
ExecStartPre=/bin/sh -c 'mkdir -p /tmp/feed.d && cd /tmp/feed.d && \
	for f in pause $$(seq 199); do [ -p $$f ] || mkfifo -m 0600 $$f; done'
UNIT
cat >"$root$producers/feed" <<'FEED'
#!/bin/bash
# Writes 7 into standard output and each FIFO of /tmp/feed.d every 20 ms,
# opened in the collector's order; a FIFO no one writes times the pause.
fds=(1)
for i in $(seq 199); do
	exec {fd}>"/tmp/feed.d/$i"
	fds+=("$fd")
done
exec {pause}<>/tmp/feed.d/pause
while :; do
	for fd in "${fds[@]}"; do echo 7 >&"$fd"; done
	read -r -t 0.02 -u "$pause" || true
done
FEED
chmod 755 "$root$producers/feed"
c systemctl daemon-reload
set_sources "${flood_sources[@]}"
c systemctl enable --quiet --now telemetry-producer@feed.service
flooded=$(now)
c systemctl restart package-sender.service
flood_pid=$(main_pid package-sender.service)
expect_packages 2 "$flood_package" "$flooded" \
	"200 sources fed every 20 ms: no packages"
wait_for 5 status_is 'Sending packages of 200 sources' ||
	fail "200 sources: the collector's status does not show the packages" \
		"going out: $(collector_status)"
# The device fails under the flood: the stand-in ended by itself.
writes_before=$(failed_writes)
c systemctl kill --signal=TERM packet-receiver-stub.service
failed_under_flood() { (($(failed_writes) > writes_before)); }
wait_for 20 failed_under_flood ||
	fail "under the flood, the device's failure is not in the journal at" \
		"warning"
wait_for 5 status_is 'Device /dev/packet_receiver cannot be opened: .+' ||
	fail "under the flood, the collector's status does not show the device" \
		"gone: $(collector_status)"
c systemctl start packet-receiver-stub.service
back=$(now)
expect_packages 1 "$flood_package" "$back" \
	"under the flood, no packages once the stand-in was back"
wait_for 5 status_is 'Sending packages of 200 sources' ||
	fail "under the flood, the collector's status does not show the" \
		"packages going out again: $(collector_status)"
# Two minutes of it: until each source's second summary of its dropped
# values, which comes two minutes after its first line.
# The flooded collector's lines at warning, its last ones at its stop
# among them.
flood_lines() {
	journal -t package_sender -p warning "_PID=$flood_pid"
}
summaries_of_last() {
	(($(grep -cE '^Source 199: dropped [0-9]+ older values? in [0-9]+ s$' \
		<<<"$(flood_lines)") >= 2))
}
wait_for 150 summaries_of_last ||
	fail "200 sources fed every 20 ms: no summaries of dropped values" \
		"within two minutes: $(flood_lines | tail -n 5)"
set_sources /tmp/pipeTwo /tmp/load
c systemctl disable --quiet --now telemetry-producer@feed.service
c systemctl restart package-sender.service
restarted=$(now)
expect_packages 2 "$two_readings" "$restarted" \
	"after the flood, packages do not carry both readings"
suppressed=$(journal | grep -E "^Suppressed [0-9]+ messages from $our_units" ||
	true)
[[ -z $suppressed ]] ||
	fail "journald suppressed lines under 200 sources fed every 20 ms:" \
		"$suppressed"
most=$(flood_lines | awk '
	/^Source [0-9]+: dropped / { n[$2 " dropped"]++ }
	/^Package full: / {
		for (i = 1; i <= NF; i++) if ($i == "source") n[$(i + 1) " left out"]++
	}
	END { for (k in n) if (n[k] > most) { most = n[k]; which = k }
		print most + 0, which }')
if ((${most%% *} < 2 || ${most%% *} > 4)); then
	flood_lines |
		grep -E "^(Source ${most#* }|Package full: .* source ${most#* })" |
		tail -n 8 >&2
	fail "200 sources for two minutes: $most lines of one source and kind," \
		"not two to four"
elif [[ -z $suppressed ]]; then
	echo "200 sources for two minutes: $(flood_lines | wc -l) lines at" \
		"warning, at most ${most%% *} of a source and kind, none suppressed"
fi
rm -r "$root$producers/feed" "$dropins"
c systemctl daemon-reload

# --- An upgrade over the running services (here a reinstall, which runs
# the same maintainer scripts) restarts them all, the collector stopped
# while the stand-in restarts, so that no write fails, and keeps the edited
# list.
stand_in=$(main_pid packet-receiver-stub.service)
mapfile -t before < <(main_pids)
writes_before=$(failed_writes)
c dpkg -i "${debs_inside[@]}" >"$work/dpkg.log" 2>&1 ||
	{ cat "$work/dpkg.log"; fail "dpkg -i over the running packages failed"; }
upgraded=$(now)
grep -qx 'SOURCES="/tmp/pipeTwo /tmp/load"' <<<"$(c cat "$list")" ||
	fail "the upgrade did not keep the edited list: $(c cat "$list")"
[[ $(main_pid packet-receiver-stub.service) != "$stand_in" ]] ||
	fail "the upgrade did not restart the stand-in"
wait_for 20 all_new ||
	fail "the upgrade did not bring a new collector and new producers"
expect_packages 2 "$two_readings" "$upgraded" \
	"after the upgrade, packages do not carry both readings"
(($(failed_writes) == writes_before)) ||
	fail "writes failed during the upgrade:" \
		"$(collector_lines -p warning | tail -n 2)"

# --- With a driver's device node instead, first one whose device is not
# there (a number that no driver has): the stand-in stays out of its way,
# and the collector that the path unit starts fails to open it, ends with
# status 1, which reaches systemd past systemd-cat and stdbuf, and is
# restarted.
c systemctl stop package-sender.path package-sender.service \
	packet-receiver-stub.service
major=$(awk '/^Character devices:/ { on = 1; next } /^$/ { on = 0 }
	on { taken[$1] = 1 }
	END { for (m = 240; m <= 254; m++) if (!taken[m]) { print m; exit } }' \
	/proc/devices)
[[ -n $major ]] || fatal "no free character device number in 240-254"
c mknod -m 0600 /dev/packet_receiver c "$major" 0
c systemctl start packet-receiver-stub.service
c systemctl is-active --quiet packet-receiver-stub.service &&
	fail "the stand-in started where the driver's node is"
[[ $(c stat -c %F /dev/packet_receiver) == "character special file" ]] ||
	fail "the stand-in replaced the driver's node"
not_started="/dev/packet_receiver is a device node: the driver is loaded,"
not_started+=" the stand-in is not started"
said_why() { grep -qxF "$not_started" <<<"$(stand_in_lines)"; }
wait_for 10 said_why ||
	fail "the journal does not say why the stand-in is not started"
scheduled() {
	journal -u package-sender -t systemd |
		grep -c '^package-sender.service: Scheduled restart job' || true
}
restarts=$(scheduled)
c systemctl start package-sender.path
exited() {
	[[ $(c systemctl show -P ExecMainStatus package-sender.service) == 1 ]] &&
		(($(scheduled) > restarts))
}
wait_for 20 exited ||
	fail "the collector did not end with status 1 and come back"
no_device() {
	(($(collector_count 'open /dev/packet_receiver: No such device or address' \
		-p warning) > 0))
}
wait_for 10 no_device ||
	fail "the collector's failed open of the node is not at warning"
# Then with /dev/null's numbers, on which the path unit starts the
# collector and its producers.
c systemctl stop package-sender.path package-sender.service
c systemctl reset-failed package-sender.path package-sender.service
c rm /dev/packet_receiver
c mknod -m 0600 /dev/packet_receiver c 1 3
opened='Opened /dev/packet_receiver for writing\.'
wrote='Wrote [0-9]+ bytes to /dev/packet_receiver'
opened_before=$(collector_count "$opened")
wrote_before=$(collector_count "$wrote")
c systemctl start package-sender.path
on_the_node() {
	both_active && (($(collector_count "$opened") > opened_before)) &&
		(($(collector_count "$wrote") > wrote_before))
}
wait_for 20 on_the_node ||
	fail "the collector did not start on the device node and write to it"

# --- Sandboxed: the collector and the producers to an exposure of at most
# 1.5, the stand-in, which must mount, to 3.1.
exposures=(package-sender.service:1.5 cpu-freq-writer.service:1.5
           telemetry-producer@load.service:1.5 packet-receiver-stub.service:3.1)
c systemd-analyze security --no-pager "${exposures[@]%:*}" \
	>"$work/security" 2>&1 || true
for entry in "${exposures[@]}"; do
	unit=${entry%:*} most=${entry#*:}
	exposure=$(sed -n \
		"s/^→ Overall exposure level for $unit: \([0-9.]*\) .*/\1/p" \
		"$work/security")
	if [[ -z $exposure ]]; then
		fail "systemd-analyze security gives no exposure for $unit"
	elif awk -v e="$exposure" -v m="$most" 'BEGIN { exit !(e > m) }'; then
		fail "$unit is exposed $exposure, more than $most"
	else
		echo "$unit: exposure $exposure"
	fi
done

c rm /dev/packet_receiver
c systemctl start packet-receiver-stub.service
all_active() {
	both_active && c systemctl is-active --quiet packet-receiver-stub.service \
		telemetry-producer@load.service
}
wait_for 20 all_active || fail "not all four services run"

# --- After a reboot the four come up in order, none restarted, with the
# cpufreq file simulated from early on, and packages carry both readings.
units=$root/etc/systemd/system
cat >"$units/simulated-cpufreq.service" <<UNIT
[Unit]
DefaultDependencies=no
Before=sysinit.target
[Service]
Type=oneshot
ExecStart=/bin/mount -t tmpfs -o mode=0755 cpu0 /sys/devices/system/cpu/cpu0
ExecStart=/bin/mkdir /sys/devices/system/cpu/cpu0/cpufreq
ExecStart=/bin/sh -c "echo 2400000 >$freq"
UNIT
mkdir -p "$units/sysinit.target.wants"
ln -s ../simulated-cpufreq.service "$units/sysinit.target.wants/"
stop_container
rebooted=$(date +%s.%N)
start_container || fatal "the container did not boot again"
if wait_for 20 all_active &&
	wait_for 20 at_least_packages_after 2 "$two_readings" "$rebooted"; then
	for unit in packet-receiver-stub "${producer_units[@]}"; do
		(($(c systemctl show -P NRestarts "$unit.service") == 0)) ||
			fail "$unit.service was restarted while the machine came up"
	done
else
	show_journal
	fail "after a reboot, the path did not come up"
fi

# --- The second reading taken out again: its producer disabled, its line
# removed and the collector restarted.  Packages carry the frequency alone.
take_out load "$one_reading" "$two_readings" /tmp/pipeTwo

# --- A remove stops everything and leaves no link to a unit that is gone,
# an enabled producer's included; the list and the administrator's producer
# stay.
programs='^/usr/bin/(package_sender|cpu_freq_writer|packet_receiver_stub)'
expect_stopped() {  # what
	local running
	running=$(c pgrep -a -f "$programs" || true)
	[[ -z $running ]] || fail "still running after $1: $running"
	! c grep -q ' /dev/packet_receiver ' /proc/self/mountinfo ||
		fail "/dev/packet_receiver is still mounted after $1"
}
expect_no_dangling() {  # what
	local now_dangling
	now_dangling=$(dangling_links)
	[[ $now_dangling == "$dangling_before" ]] ||
		fail "$1 left links to units that are gone:" \
			"$(comm -13 <(echo "$dangling_before") <(echo "$now_dangling"))"
}
# The packages' files, their directories left out, as installed.
installed_files() {
	c dpkg -L telemetry-path packet-receiver-stub |
		while read -r path; do [[ -d $root$path ]] || echo "$path"; done
}
# Fails where a purge left a file of the packages or of their units; the
# producers' directory is checked by the caller.
expect_purged() {  # what, files...
	local path left
	for path in "${@:2}"; do
		c test ! -e "$path" -a ! -L "$path" || fail "$1 left $path"
	done
	left=$(c find /etc/systemd /var/lib/systemd /tmp /dev \
		\( -name '*package-sender*' -o -name '*cpu-freq-writer*' \
		-o -name '*telemetry-producer*' -o -name '*packet-receiver-stub*' \
		-o -name packet_receiver \) 2>/dev/null || true)
	[[ -z $left ]] || fail "$1 left $left"
	expect_no_dangling "$1"
	expect_stopped "$1"
}
mapfile -t files < <(installed_files)
printf '#!/bin/sh\nwhile sleep 1; do echo 1; done\n' >"$root$producers/load"
chmod 755 "$root$producers/load"
c systemctl enable --quiet telemetry-producer@load.service
c dpkg --remove telemetry-path packet-receiver-stub >"$work/dpkg.log" 2>&1 ||
	{ cat "$work/dpkg.log"; fail "dpkg --remove failed"; }
expect_no_dangling "the remove"
expect_stopped "the remove"
c test -x "$producers/load" || fail "the remove took the administrator's producer"
c test -f "$list" || fail "the remove took the list"

# --- A purge leaves no file of the packages; of the producers' directory,
# only the administrator's producer.
c dpkg --purge telemetry-path packet-receiver-stub >"$work/dpkg.log" 2>&1 ||
	{ cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
expect_purged "the purge" "${files[@]}"
kept=$(c find /etc/telemetry-path | sort)
[[ $kept == $'/etc/telemetry-path\n/etc/telemetry-path/producers\n'"$producers/load" ]] ||
	fail "the purge did not keep the administrator's producer alone: $kept"
c rm -r /etc/telemetry-path

# --- An upgrade from the previous release under the running services:
# readings go on, no question is asked, the list is the package's, and the
# versions are the releases' and then this build's, which sorts after.
versions() {
	# shellcheck disable=SC2016  # a dpkg-query field, not the shell's
	c dpkg-query -W -f='${Version}\n' telemetry-path packet-receiver-stub |
		sort -u
}
if ((${#previous_debs[@]})); then
	c dpkg -i "${previous_debs[@]/#$previous_dir//root/previous}" \
		</dev/null >"$work/dpkg.log" 2>&1 ||
		{ cat "$work/dpkg.log"; fatal "dpkg -i of $previous_version failed"; }
	[[ $(versions) == "$previous_version" ]] ||
		fail "installed $previous_version, dpkg shows $(versions)"
	start=$(now)
	expect_packages 2 "$one_reading" "$start" \
		"no readings from the packages of $previous_version"
	c dpkg -i "${debs_inside[@]}" </dev/null >"$work/dpkg.log" 2>&1 ||
		{ cat "$work/dpkg.log"; fail "the upgrade from $previous_version failed"; }
	! grep -q 'Configuration file' "$work/dpkg.log" ||
		fail "the upgrade asked about a conffile: $(cat "$work/dpkg.log")"
	upgraded=$(now)
	[[ $(versions) == "$version" ]] ||
		fail "upgraded to $version, dpkg shows $(versions)"
	dpkg --compare-versions "$version" gt "$previous_version" ||
		fail "$version does not sort after $previous_version"
	expect_packages 2 "$one_reading" "$upgraded" \
		"after the upgrade from $previous_version, no readings"
	grep -qx 'SOURCES="/tmp/pipeTwo"' <<<"$(c cat "$list")" ||
		fail "after the upgrade from $previous_version the list is not" \
			"the package's: $(c cat "$list")"
	none_failed || fail "after the upgrade from $previous_version a unit failed"
	# Then to a later build of these packages (the same, under a later
	# version) with the list edited: the edit is kept, without a question.
	next=$version.1
	for deb in "${debs[@]}"; do
		rm -rf "$work/repack"
		dpkg-deb -R "$deb" "$work/repack"
		sed -i "s/^Version: .*/Version: $next/" "$work/repack/DEBIAN/control"
		name=${deb##*/}
		dpkg-deb -b "$work/repack" \
			"$root/root/debs/${name/_${version}_/_${next}_}" >/dev/null
	done
	c sh -c "echo '# Edited by the administrator.' >>$list"
	edited=$(c cat "$list")
	c sh -c "dpkg -i /root/debs/*_${next}_$arch.deb" </dev/null \
		>"$work/dpkg.log" 2>&1 ||
		{ cat "$work/dpkg.log"; fail "the upgrade to $next failed"; }
	! grep -q 'Configuration file' "$work/dpkg.log" ||
		fail "the upgrade to $next asked about a conffile:" \
			"$(cat "$work/dpkg.log")"
	upgraded=$(now)
	[[ $(versions) == "$next" ]] || fail "upgraded to $next, dpkg shows $(versions)"
	[[ $(c cat "$list") == "$edited" ]] ||
		fail "the upgrade to $next did not keep the edited list: $(c cat "$list")"
	expect_packages 2 "$one_reading" "$upgraded" \
		"after the upgrade to $next, no readings"
	mapfile -t files < <(installed_files)
	c dpkg --purge telemetry-path packet-receiver-stub >"$work/dpkg.log" 2>&1 ||
		{ cat "$work/dpkg.log"; fail "dpkg --purge after the upgrade failed"; }
	expect_purged "the purge after the upgrade" "${files[@]}" /etc/telemetry-path
elif [[ -n ${CI:-} ]]; then
	fail "no packages of the previous release to upgrade from"
else
	echo "not checked: the upgrade from the previous release (no packages of" \
		"$previous_release)"
fi

((failures > 0)) ||
	echo "the packages ran under systemd as deployed; the purge left nothing"
finish
