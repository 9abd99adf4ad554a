# The demo inside its private mount namespace: a private /tmp and /dev (with
# the device stand-in), a simulated cpufreq file where the machine has none,
# and the two programs.  Arguments: the programs' directory, how many seconds
# to run (0: until Ctrl-C) and whether to simulate the cpufreq file.
set -euo pipefail
bin=$1 seconds=$2 simulate=$3
freq_dir=/sys/devices/system/cpu/cpu0
freq=$freq_dir/cpufreq/cpuinfo_cur_freq
device_log=/tmp/device.log

fail() { echo "demo: $*" >&2; exit 1; }

private_dev() {
	local dev=/tmp/.dev n
	mkdir "$dev"
	mount -t tmpfs -o mode=0755 tmpfs "$dev"
	for n in null zero full random urandom tty fuse; do
		[[ -e /dev/$n ]] || continue
		touch "$dev/$n"
		mount --bind "/dev/$n" "$dev/$n"
	done
	mkdir "$dev/pts"
	mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dev/pts"
	ln -s pts/ptmx "$dev/ptmx"
	ln -s /proc/self/fd "$dev/fd"
	ln -s /proc/self/fd/0 "$dev/stdin"
	ln -s /proc/self/fd/1 "$dev/stdout"
	ln -s /proc/self/fd/2 "$dev/stderr"
	touch "$dev/packet_receiver"
	mount --move "$dev" /dev
	rmdir "$dev"
}

# Moves the simulated clock the way a governor does: towards a target that
# changes now and then, with idle dips and bursts to the top.
simulate_clock() {
	local khz=2400000 target=2400000 step
	while :; do
		if ((RANDOM % 4 == 0)); then
			case $((RANDOM % 5)) in
				0) target=800000 ;;
				1) target=3600000 ;;
				*) target=$((1200000 + RANDOM % 21 * 100000)) ;;
			esac
		fi
		step=$(((target - khz) / 2))
		((step > 600000)) && step=600000
		((step < -600000)) && step=-600000
		khz=$((khz + step + (RANDOM % 3 - 1) * 25000))
		((khz < 800000)) && khz=800000
		((khz > 3600000)) && khz=3600000
		printf '%d\n' "$khz" >"$freq_dir/cpufreq/.next"
		mv "$freq_dir/cpufreq/.next" "$freq"
		sleep 0.7
	done
}

format_packages() {
	local time count text
	while read -r time count text; do
		printf 'device          | %(%T)T.%s  %3s bytes  %s\n' "${time%.*}" "${time#*.}" "$count" "$text"
	done
}

pids=()
stop_all() {
	trap - EXIT INT TERM
	# The programs first, then the stand-in, which unmounts on SIGTERM.
	((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
	[[ -n ${stub:-} ]] && kill "$stub" 2>/dev/null
	wait 2>/dev/null || true
	sleep 0.2  # the last progress lines
	echo "demo: stopped; nothing is left mounted or running."
}

mount -t tmpfs -o mode=1777 tmpfs /tmp
private_dev
if [[ $simulate == yes ]]; then
	[[ -d $freq_dir ]] || fail "$freq_dir is missing; cannot stand a cpufreq file in"
	mount -t tmpfs -o mode=0755 tmpfs "$freq_dir"
	mkdir "$freq_dir/cpufreq"
	printf '2400000\n' >"$freq"
fi

trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

"$bin/packet_receiver_stub" --log "$device_log" /dev/packet_receiver 2>/tmp/stand-in.err &
stub=$!
for ((i = 0; i < 100; i++)); do
	grep -q ' /dev/packet_receiver .* - fuse' /proc/self/mountinfo && break
	kill -0 "$stub" 2>/dev/null || fail "the device stand-in did not start: $(</tmp/stand-in.err)"
	sleep 0.1
done
grep -q ' /dev/packet_receiver .* - fuse' /proc/self/mountinfo ||
	fail "the device stand-in did not mount in time"

tail -n +1 -F "$device_log" 2>/dev/null > >(format_packages) &
pids+=($!)
if [[ $simulate == yes ]]; then
	simulate_clock &
	pids+=($!)
fi
stdbuf -oL "$bin/package_sender" /tmp/pipeTwo \
	> >(sed -u 's/^/package_sender  | /') 2>&1 &
collector=$!
pids+=("$collector")
stdbuf -oL "$bin/cpu_freq_writer" \
	> >(sed -u 's/^/cpu_freq_writer | /') 2>&1 &
producer=$!
pids+=("$producer")

if ((seconds == 0)); then
	echo "demo: running; packages appear as the device receives them. Ctrl-C stops."
else
	echo "demo: running for $seconds s; packages appear as the device receives them."
fi
started=$SECONDS
while ((seconds == 0 || SECONDS - started < seconds)); do
	kill -0 "$collector" 2>/dev/null || fail "package_sender ended"
	kill -0 "$producer" 2>/dev/null || fail "cpu_freq_writer ended"
	kill -0 "$stub" 2>/dev/null || fail "the device stand-in ended"
	sleep 0.2
done
stop_all
