/* Runs a collector for scripts/bench and measures its CPU time per cycle
 * and its memory, without tracing it: a cycle ends where the collector
 * enters its pause, which is seen in /proc/PID/syscall.
 *   meter WARMUP SECONDS OUT ERR PROGRAM [ARG...]
 * prints "cycles=N cpu_ns=T rss_kib=R hwm_kib=H". */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { POLL_NS = 1000000 };
/* Longer than this without a look, and a whole pause may have been missed. */
static const double MAX_BLIND = 0.15;

struct sched {
	unsigned long long cpu_ns, wait_ns, runs;
};

static pid_t child;

static void die(const char *what)
{
	fprintf(stderr, "meter: %s\n", what);
	if (child > 0)
		kill(child, SIGKILL);
	exit(1);
}

static void end_child(int sig)
{
	(void)sig;
	if (child > 0)
		kill(child, SIGKILL);
	_exit(1);
}

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int read_proc(const char *name, char *buf, size_t size)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/%s", (int)child, name);
	int fd = open(path, O_RDONLY);
	if (fd == -1)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = '\0';
	return 0;
}

static int read_sched(struct sched *s)
{
	char buf[128];
	if (read_proc("schedstat", buf, sizeof buf) == -1)
		return -1;
	char *p = buf, *end;
	unsigned long long *field[] = {&s->cpu_ns, &s->wait_ns, &s->runs};
	for (size_t i = 0; i < sizeof field / sizeof field[0]; i++, p = end) {
		*field[i] = strtoull(p, &end, 10);
		if (end == p)
			return -1;
	}
	return 0;
}

static int in_pause(void)
{
	char buf[256];
	if (read_proc("syscall", buf, sizeof buf) == -1)
		return 0;
	long nr = strtol(buf, NULL, 10);
	return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
}

/* True when the child was in its pause all through the sample *s. */
static int sample_pause(struct sched *s)
{
	struct sched after;
	if (read_sched(s) == -1)
		die(waitpid(child, NULL, WNOHANG) == child
		        ? "the collector ended before the measurement did"
		        : "cannot read /proc/PID/schedstat (a kernel without "
		          "CONFIG_SCHED_INFO?)");
	if (!in_pause() || read_sched(&after) == -1)
		return 0;
	return after.runs == s->runs && after.cpu_ns == s->cpu_ns;
}

/* True when the child is in its pause and has run since the last pause
 * seen: one more cycle has ended. */
static int cycle_ended(struct sched *s)
{
	static struct sched last;
	static int seen;
	if (!sample_pause(s))
		return 0;
	const int ended = !seen || s->runs != last.runs;
	last = *s;
	seen = 1;
	return ended;
}

static long status_kib(const char *status, const char *key)
{
	const char *p = strstr(status, key);
	return p != NULL ? strtol(p + strlen(key), NULL, 10) : -1;
}

static void stop_child(void)
{
	kill(child, SIGTERM);
	for (int i = 0; i < 200; i++) {
		if (waitpid(child, NULL, WNOHANG) == child)
			return;
		usleep(10000);
	}
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
}

static void start_child(char **argv, const char *out, const char *err)
{
	child = fork();
	if (child == -1)
		die("fork failed");
	if (child > 0)
		return;
	int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (o == -1 || e == -1 || dup2(o, 1) == -1 || dup2(e, 2) == -1)
		_exit(127);
	execvp(argv[0], argv);
	perror(argv[0]);
	_exit(127);
}

int main(int argc, char *argv[])
{
	if (argc < 6) {
		fprintf(stderr, "usage: meter WARMUP SECONDS OUT ERR PROGRAM "
		    "[ARG...]\n");
		return 2;
	}
	const double warmup = strtod(argv[1], NULL);
	const double seconds = strtod(argv[2], NULL);
	start_child(argv + 5, argv[3], argv[4]);
	signal(SIGTERM, end_child);
	signal(SIGINT, end_child);

	const double started = now();
	double first_at = 0, last_look = started;
	struct sched s, first = {0, 0, 0};
	int cycles = -1;
	const struct timespec poll = {0, POLL_NS};
	for (;;) {
		if (waitpid(child, NULL, WNOHANG) == child) {
			child = 0;
			die("the collector ended before the measurement did");
		}
		const double t = now();
		if (cycles >= 0 && t - last_look > MAX_BLIND)
			die("not scheduled for too long; cycles may have been "
			    "missed (machine too busy)");
		last_look = t;
		if (cycle_ended(&s)) {
			if (cycles >= 0)
				cycles++;
			if (cycles > 0 && t - first_at >= seconds)
				break;
			if (cycles < 0 && t - started >= warmup) {
				first = s;
				first_at = t;
				cycles = 0;
			}
		}
		nanosleep(&poll, NULL);
	}

	char status[4096];
	if (read_proc("status", status, sizeof status) == -1)
		die("cannot read /proc/PID/status");
	long rss = status_kib(status, "VmRSS:");
	long hwm = status_kib(status, "VmHWM:");
	stop_child();
	printf("cycles=%d cpu_ns=%llu rss_kib=%ld hwm_kib=%ld\n", cycles,
	    s.cpu_ns - first.cpu_ns, rss, hwm);
	return 0;
}
