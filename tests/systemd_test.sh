#!/usr/bin/env bash
# Boots Debian's systemd in a container, installs the built packages there
# with dpkg and checks the deployed path as a user would: readings reach the
# stand-in, the journal names both programs, a crashed collector and a
# stopped producer are handled, the FIFO is private, the units are
# sandboxed, and a purge leaves nothing.
#   systemd_test.sh SOURCE_DIR PACKAGE_DIR   (packages in PACKAGE_DIR/<arch>/)
# Root only; it skips (status 77) without the means to boot a container,
# except under CI, where it fails.  Everything it mounts is in a private
# mount namespace and goes with it.
set -euo pipefail

skip_or_fail() {
	if [[ -n ${CI:-} ]]; then
		echo "FAIL: cannot boot a container under CI: $*" >&2
		exit 1
	fi
	echo "cannot boot a container: $*"
	exit 77
}

if [[ ${1:-} != --in-namespace ]]; then
	source_dir=$(cd "$1" && pwd)
	arch=$(dpkg --print-architecture)
	package_dir=$(cd "$2/$arch" && pwd)
	[[ $(id -u) -eq 0 ]] || skip_or_fail "it needs root"
	source "$source_dir/scripts/lib/packages.sh"
	ensure_packages "${PACKAGE_TEST_PACKAGES[@]}"
	[[ -c /dev/fuse ]] || skip_or_fail "there is no /dev/fuse for the stand-in"
	unshare --mount --propagation private true 2>/dev/null ||
		skip_or_fail "no private mount namespace: $(unshare --mount true 2>&1)"
	exec unshare --mount --propagation private -- \
		bash "$0" --in-namespace "$package_dir" "$arch"
fi

package_dir=$2 arch=$3
changelog=("$package_dir"/telemetry-path-*/debian/changelog)
version=$(dpkg-parsechangelog -l "${changelog[0]}" -S Version)
debs=("$package_dir/telemetry-path_${version}_$arch.deb"
      "$package_dir/packet-receiver-stub_${version}_$arch.deb")
for deb in "${debs[@]}"; do
	[[ -f $deb ]] || { echo "FAIL: no $deb" >&2; exit 1; }
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The container: the host's root as the lower layer of an overlay whose
# upper layer is a tmpfs, with its own machine id.  The host's /run is not a
# tmpfs everywhere, so systemd-nspawn's own files there go to one.
work=$(mktemp -d "$package_dir/systemd_test.XXXXXX")
mount -t tmpfs tmpfs "$work"
mkdir "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay \
	-o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root" ||
	skip_or_fail "no overlay file system over /"
mount -t tmpfs tmpfs /run
root=$work/root
systemd-id128 new >"$root/etc/machine-id"
# Some machine images forbid package scripts to start services; a machine
# the packages are installed on has no such rule.
rm -f "$root/usr/sbin/policy-rc.d"
mkdir "$root/root/debs"
cp "${debs[@]}" "$root/root/debs/"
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
		skip_or_fail "cannot make a cgroup for the container"
	fi
	cgroups+=("$cgroup")
done

nspawn="" leader=""

# Boots the container's systemd and waits until it runs.
start_container() {
	systemd-nspawn --quiet --register=no --keep-unit --link-journal=no \
		--bind=/dev/fuse --capability=all -D "$root" --boot \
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
	skip_or_fail "systemd did not boot in the container within 60 s"
fi
echo "booted in the container as PID $leader"

journal() {  # syslog identifier: that program's lines
	c journalctl -b -o cat --no-pager -t "$1"
}
show_journal() {
	c journalctl -b --no-pager -n 40 -u packet-receiver-stub \
		-u package-sender -u cpu-freq-writer -u package-sender.path >&2
}
# The stand-in's records of a reading's package after a time (seconds since
# the epoch, as in its records): one time a line.
package=" 34 SENDER=0x91 VALUE_ID=0 VALUE=2.400"
packages_after() {
	journal packet_receiver_stub |
		awk -v after="$1" -v package="$package" \
			'substr($0, index($0, " ")) == package && $1 > after { print $1 }'
}
at_least_packages_after() {  # count, time
	(($(packages_after "$2" | wc -l) >= $1))
}
now() { c date +%s.%N; }
main_pid() { c systemctl show -P MainPID "$1"; }
both_active() {
	c systemctl is-active --quiet package-sender.service cpu-freq-writer.service
}

freq=/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq
condition="cpu-freq-writer.service - Telemetry producer: CPU 0 frequency into"
condition+=" /tmp/pipeTwo was skipped because of an unmet condition check"
condition+=" (ConditionPathExists=$freq)."
skipped_count() {
	c journalctl -b -o cat --no-pager -u cpu-freq-writer |
		grep -cxF "$condition"
}

# --- Installed without a cpufreq file: the producer is skipped, once.
c mkdir -p /sys/devices/system/cpu/cpu0
c mount -t tmpfs -o mode=0755 cpu0 /sys/devices/system/cpu/cpu0
c dpkg -i "${debs[@]/#$package_dir//root/debs}" >"$work/dpkg.log" 2>&1 ||
	{ cat "$work/dpkg.log"; fail "dpkg -i failed"; exit 1; }
if wait_for 20 c systemctl is-active --quiet package-sender.service; then
	sleep 2
	c systemctl is-active --quiet cpu-freq-writer.service &&
		fail "the producer runs without a cpufreq file"
	count=$(skipped_count)
	((count >= 1)) ||
		fail "the journal does not say why the producer is not started"
	sleep 2
	(($(skipped_count) == count)) ||
		fail "the producer's skip is logged again and again"
else
	show_journal
	fail "the collector did not start after the install"
fi

# --- With a cpufreq file, the producer started on its own joins the
# collector: packages about once a second, progress under each name.
c mkdir /sys/devices/system/cpu/cpu0/cpufreq
c sh -c "echo 2400000 >$freq"
start=$(now)
c systemctl start cpu-freq-writer.service
if wait_for 20 at_least_packages_after 6 "$start"; then
	both_active || fail "the collector and the producer are not both active"
	mapfile -t times < <(packages_after "$start")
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
	<<<"$(journal package_sender)" ||
	fail "the journal has no progress line of package_sender"
grep -qx 'Wrote CPU freq: 2.400 GHz' <<<"$(journal cpu_freq_writer)" ||
	fail "the journal has no progress line of cpu_freq_writer"
[[ -z $(journal stdbuf) ]] || fail "the journal names a program stdbuf"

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
		at_least_packages_after 2 "$crash"
}
if ! wait_for 20 came_back; then
	show_journal
	fail "after the collector was killed, the path did not come back"
fi

# --- A stopped producer: the collector says so and waits.
c systemctl stop cpu-freq-writer.service
reopening="Pipe '/tmp/pipeTwo' closed by writer. Reopening..."
reopened() { [[ $(journal package_sender | tail -n 1) == "$reopening" ]]; }
if wait_for 10 reopened; then
	stopped=$(now)
	sleep 2.5
	c systemctl is-active --quiet package-sender.service ||
		fail "the collector did not wait for the next producer"
	[[ -z $(packages_after "$stopped") ]] ||
		fail "packages reached the stand-in without a producer"
else
	show_journal
	fail "the collector did not report the producer gone"
fi

# --- With a driver's device node instead (here with /dev/null's numbers):
# the stand-in stays out of its way, and the path unit starts the collector
# and its producer on it.
c systemctl stop package-sender.path package-sender.service \
	packet-receiver-stub.service
c mknod -m 0600 /dev/packet_receiver c 1 3
c systemctl start packet-receiver-stub.service
c systemctl is-active --quiet packet-receiver-stub.service &&
	fail "the stand-in started where the driver's node is"
[[ $(c stat -c %F /dev/packet_receiver) == "character special file" ]] ||
	fail "the stand-in replaced the driver's node"
not_started="/dev/packet_receiver is a device node: the driver is loaded,"
not_started+=" the stand-in is not started"
grep -qxF "$not_started" <<<"$(journal packet_receiver_stub)" ||
	fail "the journal does not say why the stand-in is not started"
opened="Opened /dev/packet_receiver for writing."
wrote="Wrote 34 bytes to /dev/packet_receiver"
count() { journal package_sender | grep -cxF "$1" || true; }
opened_before=$(count "$opened") wrote_before=$(count "$wrote")
c systemctl start package-sender.path
on_the_node() {
	both_active && (($(count "$opened") > opened_before)) &&
		(($(count "$wrote") > wrote_before))
}
wait_for 20 on_the_node ||
	fail "the collector did not start on the device node and write to it"

# --- Sandboxed to an exposure of at most 1.5.
c systemd-analyze security --no-pager package-sender.service \
	cpu-freq-writer.service >"$work/security" 2>&1 || true
for unit in package-sender.service cpu-freq-writer.service; do
	exposure=$(sed -n \
		"s/^→ Overall exposure level for $unit: \([0-9.]*\) .*/\1/p" \
		"$work/security")
	if [[ -z $exposure ]]; then
		fail "systemd-analyze security gives no exposure for $unit"
	elif awk -v e="$exposure" 'BEGIN { exit !(e > 1.5) }'; then
		fail "$unit is exposed $exposure, more than 1.5"
	else
		echo "$unit: exposure $exposure"
	fi
done

# --- A purge stops everything and leaves no file of the packages.
c rm /dev/packet_receiver
c systemctl start packet-receiver-stub.service
all_active() {
	both_active && c systemctl is-active --quiet packet-receiver-stub.service
}
wait_for 20 all_active || fail "not all three services run"

# --- After a reboot the three come up in order, none restarted, with the
# cpufreq file simulated from early on.
units=$root/etc/systemd/system
cat >"$units/simulated-cpufreq.service" <<EOF
[Unit]
DefaultDependencies=no
Before=sysinit.target
[Service]
Type=oneshot
ExecStart=/bin/mount -t tmpfs -o mode=0755 cpu0 /sys/devices/system/cpu/cpu0
ExecStart=/bin/mkdir /sys/devices/system/cpu/cpu0/cpufreq
ExecStart=/bin/sh -c "echo 2400000 >$freq"
EOF
mkdir -p "$units/sysinit.target.wants"
ln -s ../simulated-cpufreq.service "$units/sysinit.target.wants/"
stop_container
rebooted=$(date +%s.%N)
start_container || { fail "the container did not boot again"; exit 1; }
if wait_for 20 all_active &&
	wait_for 20 at_least_packages_after 2 "$rebooted"; then
	for unit in packet-receiver-stub package-sender cpu-freq-writer; do
		(($(c systemctl show -P NRestarts "$unit.service") == 0)) ||
			fail "$unit.service was restarted while the machine came up"
	done
else
	show_journal
	fail "after a reboot, the path did not come up"
fi
mapfile -t files < <(c dpkg -L telemetry-path packet-receiver-stub |
	while read -r path; do [[ -d $root$path ]] || echo "$path"; done)
c dpkg --purge telemetry-path packet-receiver-stub >"$work/dpkg.log" 2>&1 ||
	{ cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
for path in "${files[@]}"; do
	c test ! -e "$path" -a ! -L "$path" || fail "the purge left $path"
done
left=$(c find /etc/systemd /var/lib/systemd /tmp /dev \
	\( -name '*package-sender*' -o -name '*cpu-freq-writer*' \
	-o -name '*packet-receiver-stub*' -o -name packet_receiver \) \
	2>/dev/null || true)
[[ -z $left ]] || fail "the purge left $left"
! c grep -q ' /dev/packet_receiver ' /proc/self/mountinfo ||
	fail "/dev/packet_receiver is still mounted after the purge"
programs='^/usr/bin/(package_sender|cpu_freq_writer|packet_receiver_stub)'
running=$(c pgrep -a -f "$programs" || true)
[[ -z $running ]] || fail "still running after the purge: $running"

((failures == 0)) || exit 1
echo "the packages ran under systemd as deployed, and the purge left nothing"
