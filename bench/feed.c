/* The producers of scripts/bench: starts a collector with its output in a
 * pipe, counts its cycles by the lines that end them and feeds its FIFOs in
 * step with them, so that every run of the same feed gives the collector
 * the same bytes in the same reads.
 *   feed [--meter FILE | --startup FILE] [--device-log FILE]
 *        [--env NAME=VALUE]... step|flood|held|full WARMUP CYCLES FIFO... --
 *        COMMAND [ARG...]
 * "step" gives each source, cycle after cycle, the messages of a real
 * producer's every path (see the steps below); "flood" fills every FIFO to
 * the brim before each cycle; "held" holds every cycle up: the last source
 * gives its message only a while after the collector has read the others,
 * and meanwhile most of those get newer bytes (see hold_cycle); "full"
 * gives every source one short message a cycle, of which a package holds
 * only the first ten or so: the others are left out every cycle.  After
 * WARMUP + CYCLES cycles and one more it feeds the next and closes the
 * collector's output, so that the collector ends by SIGPIPE at its next
 * line.  With --meter or --startup the command is the collector itself
 * (its program, through exec).  With --meter it is measured over the
 * CYCLES after the warm-up: FILE gets "cycles=N cpu_ns=T wait_ns=W
 * rss_kib=R pss_kib=P anon_start_kib=A0 anon_kib=A pss_anon_start_kib=Q0
 * pss_anon_kib=Q" (its anonymous memory, resident and proportional, at the
 * first and the last of those cycles too) and FILE.smaps its mappings.
 * With --startup it ends the collector at its first package and appends to
 * FILE the ns from its exec to the line that followed the package.  With
 * --device-log the cycles are counted by the lines of the device
 * stand-in's record FILE instead, one a write, failed or not: a run of
 * failed writes gives the collector's output a line a minute, not one a
 * cycle. */
/* For F_GETPIPE_SZ. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
	STEPS = 8,
	MAX_CHUNK = 512,
	MAX_LINE = 4096,
	/* The default capacity of a FIFO: one read of the collector takes a
	 * full FIFO whole. */
	FIFO_SIZE = 65536,
	PAGE = 4096,
	/* How long the held feed holds the last source back once the
	 * collector has read the others: well beyond a pause. */
	HOLD_NS = 300000000,
	/* A collector under callgrind, 512 flooded sources, a busy machine. */
	DEADLINE_S = 120,
	MAX_ENV = 8,
};

/* What a source gets before each read, one step a cycle: source k has step
 * (cycle + k) % STEPS, after a first cycle of step 0 everywhere.  Every
 * step is one write, so that one read takes it whole, and is written before
 * the read: no read waits, only the reopen for its new writer. */
static char step_bytes[STEPS][MAX_CHUNK];
static size_t step_len[STEPS];
/* Flood messages fill a page, and a page one of a FIFO's slots, exactly. */
static const char flood_message[] = "2.40000";
_Static_assert(PAGE % sizeof flood_message == 0, "whole messages a page");

struct fifo {
	const char *path;
	int fd;
};

static struct fifo *fifos;
static int nfifos;
static int flood, holding, filling;
static pid_t child;
static int output = -1;
/* When the child was about to exec the command, on CLOCK_MONOTONIC: in a
 * page the child shares. */
static volatile double *exec_time;

static void end_child(void)
{
	if (child > 0)
		kill(child, SIGKILL);
}

__attribute__((format(printf, 1, 2), noreturn))
static void die(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	fputs("feed: ", stderr);
	vfprintf(stderr, format, args);
	fputc('\n', stderr);
	va_end(args);
	end_child();
	exit(1);
}

static void add(int s, const char *bytes, size_t n)
{
	memcpy(step_bytes[s] + step_len[s], bytes, n);
	step_len[s] += n;
}

static void add_run(int s, char c, size_t n)
{
	memset(step_bytes[s] + step_len[s], c, n);
	step_len[s] += n;
}

/* A string literal's bytes, its zeros inside included, the last left out. */
#define ADD(s, literal) add(s, literal, sizeof(literal) - 1)

static void make_steps(void)
{
	/* The CPU frequency writer's message. */
	ADD(0, "2.400\0");
	/* Empty messages, a line end. */
	ADD(1, "\0\n2.401\n");
	/* A blank in the value, "\r\n". */
	ADD(2, "2 402\r\n");
	/* Two messages: one dropped. */
	ADD(3, "2.403\0" "2.404\n");
	/* One dropped for an overlong one, which is cut. */
	ADD(4, "2.405\0");
	add_run(4, '7', 200);
	/* The overlong one's cut-off rest, a message, and one held up to its
	 * "\r". */
	add_run(5, '7', 100);
	ADD(5, "\0" "2.406\0" "2.407\r");
	/* Its "\n", one more and an unfinished one; then the writer closes. */
	ADD(6, "\n" "2.408\0" "2.409");
	/* Step 7 writes nothing: the collector reads the end of the FIFO, takes
	 * the unfinished "2.409" and reopens it for the next writer. */
}

/* From this step on the writer is gone (at step 7 too when a source starts
 * there). */
enum { CLOSING_STEP = 6 };

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Opens a FIFO for writing.  At the start it is opened for reading too,
 * which needs no reader, so that the first cycle's bytes are in it before
 * the collector starts and its first read takes them whole; a reopen meets
 * the collector's old end, which it closes only once it has the new one. */
static void open_fifo(struct fifo *f, int flags)
{
	f->fd = open(f->path, flags | O_NONBLOCK | O_CLOEXEC);
	if (f->fd == -1)
		die("open %s: %s", f->path, strerror(errno));
	if (flood && fcntl(f->fd, F_GETPIPE_SZ) != FIFO_SIZE &&
	    fcntl(f->fd, F_SETPIPE_SZ, FIFO_SIZE) == -1)
		die("cannot make %s hold %d bytes: %s", f->path, FIFO_SIZE,
		    strerror(errno));
}

static void put(struct fifo *f, const char *bytes, size_t n)
{
	ssize_t w = write(f->fd, bytes, n);
	if (w < 0)
		die("write %s: %s", f->path, strerror(errno));
	if ((size_t)w != n)
		die("write %s: %zd of %zu bytes", f->path, w, n);
}

/* Fills a FIFO that the collector has emptied; a fill that takes more than
 * the FIFO holds has met the collector's read, which then took less. */
static void fill(struct fifo *f)
{
	static char page[PAGE];
	if (page[0] == '\0')
		for (size_t i = 0; i < sizeof page; i++)
			page[i] = flood_message[i % sizeof flood_message];
	size_t total = 0;
	ssize_t w;
	while ((w = write(f->fd, page, sizeof page)) > 0)
		total += (size_t)w;
	if (errno != EAGAIN)
		die("write %s: %s", f->path, strerror(errno));
	if (total > FIFO_SIZE)
		die("%s was read while it was filled (the machine is too busy "
		    "for the flood)", f->path);
	if (total < FIFO_SIZE)
		die("%s was not emptied by the collector's read", f->path);
}

/* The held feed's bytes before each cycle: one message for every source
 * but the last; a source that was left in the middle of a message while
 * the cycle was held up gets its end first, which makes it one message
 * more. */
static void feed_held(int k)
{
	static const char message[] = "2.400\n";
	static const char rest[] = "01\n" "2.400\n";
	if (k == nfifos - 1)
		return;
	if (k % 4 == 2)
		put(&fifos[k], rest, sizeof rest - 1);
	else
		put(&fifos[k], message, sizeof message - 1);
}

/* Gives every source what it is to read in the given cycle; in the first,
 * before the collector's start-up, every source has the first step. */
static void feed_cycle(long cycle)
{
	for (int k = 0; k < nfifos; k++) {
		struct fifo *f = &fifos[k];
		if (flood) {
			fill(f);
			continue;
		}
		if (holding) {
			feed_held(k);
			continue;
		}
		if (filling) {
			static const char message[] = "2.400\n";
			put(f, message, sizeof message - 1);
			continue;
		}
		int s = cycle == 0 ? 0 : (int)((cycle + k) % STEPS);
		if (step_len[s] > 0) {
			if (f->fd == -1)
				die("%s was not reopened", f->path);
			put(f, step_bytes[s], step_len[s]);
		}
		if (s >= CLOSING_STEP && f->fd != -1) {
			close(f->fd);
			f->fd = -1;
		}
	}
}

/* Whether the child has ended, without reaping it. */
static int child_ended(void)
{
	siginfo_t info;
	memset(&info, 0, sizeof info);
	return waitid(P_PID, (id_t)child, &info, WEXITED | WNOHANG | WNOWAIT) ==
	           0 &&
	       info.si_pid == child;
}

static int unread(const struct fifo *f)
{
	int n = 0;
	if (ioctl(f->fd, FIONREAD, &n) == -1)
		die("FIONREAD %s: %s", f->path, strerror(errno));
	return n;
}

/* Holds the held feed's cycle up: waits until the collector has read every
 * source but the last, then HOLD_NS more, and gives those sources, by
 * their number modulo 4, a newer message, nothing, the start of a message
 * (whose end comes with the next cycle's bytes) or two messages; then the
 * last source its message.  The collector has waited on the last source
 * longer than a pause, and reads the others again: the same bytes in the
 * same reads in every run, however busy the machine. */
static void hold_cycle(void)
{
	static const char newer[] = "2.500";
	static const char start[] = "2.6";
	static const char two[] = "2.501\0" "2.502\n";
	static const char last[] = "2.700\n";
	const struct timespec tick = {0, 100000};
	const double until = now() + DEADLINE_S;
	for (int k = 0; k < nfifos - 1;) {
		if (unread(&fifos[k]) == 0) {
			k++;
			continue;
		}
		/* A collector that ended at a line, as at the run's end. */
		if (child_ended())
			return;
		if (now() > until)
			die("the collector did not read %s", fifos[k].path);
		nanosleep(&tick, NULL);
	}
	const struct timespec hold = {0, HOLD_NS};
	nanosleep(&hold, NULL);
	for (int k = 0; k < nfifos - 1; k++) {
		struct fifo *f = &fifos[k];
		if (k % 4 == 0)
			put(f, newer, sizeof newer);
		else if (k % 4 == 2)
			put(f, start, sizeof start - 1);
		else if (k % 4 == 3)
			put(f, two, sizeof two - 1);
	}
	put(&fifos[nfifos - 1], last, sizeof last - 1);
}

static int starts_with(const char *line, const char *prefix)
{
	return strncmp(line, prefix, strlen(prefix)) == 0;
}

/* True for the line that a cycle's package write leaves: its progress line,
 * or the report of a short or failed write, or of a device that could not
 * be opened again. */
static int ends_cycle(const char *line)
{
	return starts_with(line, "Wrote ") ||
	       starts_with(line, "Short write to /dev/packet_receiver:") ||
	       starts_with(line, "write /dev/packet_receiver:") ||
	       starts_with(line, "open /dev/packet_receiver:");
}

/* Opens again the FIFO that a "Pipe '%s' closed by writer. Reopening..."
 * line names. */
static void reopen_named(const char *line)
{
	static const char head[] = "Pipe '";
	static const char tail[] = "' closed by writer. Reopening...";
	size_t len = strlen(line);
	if (!starts_with(line, head) || len < sizeof head + sizeof tail - 2 ||
	    strcmp(line + len - (sizeof tail - 1), tail) != 0)
		return;
	size_t path_len = len - (sizeof head - 1) - (sizeof tail - 1);
	for (int k = 0; k < nfifos; k++) {
		struct fifo *f = &fifos[k];
		if (strlen(f->path) != path_len ||
		    strncmp(f->path, line + sizeof head - 1, path_len) != 0)
			continue;
		if (f->fd != -1)
			die("the collector reopened %s, which has a writer",
			    f->path);
		open_fifo(f, O_WRONLY);
		return;
	}
	die("a reopen of an unknown FIFO: %s", line);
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

static int in_pause(void)
{
	char buf[256];
	if (read_proc("syscall", buf, sizeof buf) == -1)
		return 0;
	long nr = strtol(buf, NULL, 10);
	return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
}

/* Waits for the collector to enter its pause, which follows the line that
 * ended its cycle, so that a sample holds whole cycles. */
static void wait_for_pause(void)
{
	const struct timespec tick = {0, 100000};
	const double until = now() + 1;
	while (!in_pause() && now() < until)
		nanosleep(&tick, NULL);
}

struct sample {
	unsigned long long cpu_ns, wait_ns;
	/* Anonymous memory, resident and proportional. */
	long anon_kib, pss_anon_kib;
};

static long kib_after(const char *text, const char *key)
{
	const char *p = strstr(text, key);
	return p != NULL ? strtol(p + strlen(key), NULL, 10) : -1;
}

static void read_rollup(char *rollup, size_t size)
{
	if (read_proc("smaps_rollup", rollup, size) == -1)
		die("cannot read /proc/%d/smaps_rollup", (int)child);
}

static struct sample take_sample(void)
{
	char buf[128], *end = buf, rollup[4096];
	struct sample s = {0, 0, 0, 0};
	wait_for_pause();
	if (read_proc("schedstat", buf, sizeof buf) == 0) {
		s.cpu_ns = strtoull(buf, &end, 10);
		s.wait_ns = strtoull(end, &end, 10);
	}
	if (end == buf || *end != ' ')
		die("cannot read /proc/%d/schedstat (a kernel without "
		    "CONFIG_SCHED_INFO?)", (int)child);
	read_rollup(rollup, sizeof rollup);
	s.anon_kib = kib_after(rollup, "\nAnonymous:");
	s.pss_anon_kib = kib_after(rollup, "\nPss_Anon:");
	if (s.anon_kib < 0 || s.pss_anon_kib < 0)
		die("no Anonymous or Pss_Anon in /proc/%d/smaps_rollup (a kernel "
		    "before 5.9?)", (int)child);
	return s;
}

/* The mappings behind the memory figures, beside them in FILE.smaps. */
static void copy_smaps(const char *path)
{
	char from[64], to[4096], buf[8192];
	snprintf(from, sizeof from, "/proc/%d/smaps", (int)child);
	snprintf(to, sizeof to, "%s.smaps", path);
	int in = open(from, O_RDONLY);
	int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ssize_t n;
	while (in != -1 && out != -1 && (n = read(in, buf, sizeof buf)) > 0)
		if (write(out, buf, (size_t)n) != n)
			break;
	if (in != -1)
		close(in);
	if (out != -1)
		close(out);
}

static void write_meter(const char *path, long cycles, struct sample first,
    struct sample last)
{
	char rollup[4096];
	read_rollup(rollup, sizeof rollup);
	FILE *out = fopen(path, "w");
	if (out == NULL)
		die("%s: %s", path, strerror(errno));
	fprintf(out, "cycles=%ld cpu_ns=%llu wait_ns=%llu rss_kib=%ld "
	    "pss_kib=%ld anon_start_kib=%ld anon_kib=%ld pss_anon_start_kib=%ld "
	    "pss_anon_kib=%ld\n", cycles, last.cpu_ns - first.cpu_ns,
	    last.wait_ns - first.wait_ns, kib_after(rollup, "\nRss:"),
	    kib_after(rollup, "\nPss:"), first.anon_kib, last.anon_kib,
	    first.pss_anon_kib, last.pss_anon_kib);
	if (fclose(out) != 0)
		die("%s: %s", path, strerror(errno));
	copy_smaps(path);
}

static void start_child(char **argv, char **env, int nenv)
{
	exec_time = mmap(NULL, sizeof *exec_time, PROT_READ | PROT_WRITE,
	    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (exec_time == MAP_FAILED)
		die("mmap: %s", strerror(errno));
	int pipe_fds[2];
	if (pipe(pipe_fds) == -1)
		die("pipe: %s", strerror(errno));
	child = fork();
	if (child == -1)
		die("fork: %s", strerror(errno));
	if (child == 0) {
		for (int i = 0; i < nenv; i++)
			putenv(env[i]);
		signal(SIGPIPE, SIG_DFL);
		if (dup2(pipe_fds[1], 1) == -1 || dup2(pipe_fds[1], 2) == -1)
			_exit(127);
		close(pipe_fds[0]);
		close(pipe_fds[1]);
		*exec_time = now();
		execvp(argv[0], argv);
		perror(argv[0]);
		_exit(127);
	}
	close(pipe_fds[1]);
	output = pipe_fds[0];
}

/* Ends the run: one more cycle fed so that no read waits (held up as the
 * others in the held feed), the output closed under the collector, which
 * ends at its next line (a traced one thus ends its tracer in order), and
 * at the deadline killed. */
static void finish(long cycle)
{
	feed_cycle(cycle);
	close(output);
	if (holding)
		hold_cycle();
	const double until = now() + DEADLINE_S;
	const struct timespec tick = {0, 10000000};
	while (waitpid(child, NULL, WNOHANG) != child) {
		if (now() > until)
			die("the collector did not end");
		nanosleep(&tick, NULL);
	}
	child = 0;
}

/* Appends the start-up's time to the file and ends the collector. */
static void record_startup(const char *path, double first_package)
{
	FILE *out = fopen(path, "a");
	if (out == NULL)
		die("%s: %s", path, strerror(errno));
	fprintf(out, "%.0f\n", (first_package - *exec_time) * 1e9);
	if (fclose(out) != 0)
		die("%s: %s", path, strerror(errno));
	end_child();
	waitpid(child, NULL, 0);
	child = 0;
}

static void usage(void)
{
	fputs("usage: feed [--meter FILE | --startup FILE] [--device-log FILE] "
	      "[--env NAME=VALUE]... step|flood|held|full WARMUP CYCLES FIFO... -- "
	      "COMMAND [ARG...]\n", stderr);
	exit(2);
}

int main(int argc, char *argv[])
{
	const char *meter = NULL, *startup = NULL, *device_log = NULL;
	char *env[MAX_ENV];
	int nenv = 0, i = 1;
	for (; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--meter") == 0)
			meter = argv[i + 1];
		else if (strcmp(argv[i], "--startup") == 0)
			startup = argv[i + 1];
		else if (strcmp(argv[i], "--device-log") == 0)
			device_log = argv[i + 1];
		else if (strcmp(argv[i], "--env") == 0 && nenv < MAX_ENV)
			env[nenv++] = argv[i + 1];
		else
			break;
	}
	if (argc - i < 6 || (meter != NULL && startup != NULL) ||
	    (startup != NULL && device_log != NULL))
		usage();
	if (strcmp(argv[i], "flood") == 0)
		flood = 1;
	else if (strcmp(argv[i], "held") == 0)
		holding = 1;
	else if (strcmp(argv[i], "full") == 0)
		filling = 1;
	else if (strcmp(argv[i], "step") != 0)
		usage();
	const long warmup = strtol(argv[i + 1], NULL, 10);
	const long cycles = strtol(argv[i + 2], NULL, 10);
	if (warmup < 1 || cycles < 1)
		usage();
	i += 3;
	int dashes = i;
	while (dashes < argc && strcmp(argv[dashes], "--") != 0)
		dashes++;
	nfifos = dashes - i;
	if (nfifos < 1 || dashes + 1 >= argc)
		usage();
	fifos = calloc((size_t)nfifos, sizeof *fifos);
	if (fifos == NULL)
		die("calloc: %s", strerror(errno));
	for (int k = 0; k < nfifos; k++) {
		fifos[k] = (struct fifo){argv[i + k], -1};
		if (mkfifo(fifos[k].path, 0666) == -1 && errno != EEXIST)
			die("mkfifo %s: %s", fifos[k].path, strerror(errno));
	}
	make_steps();
	signal(SIGPIPE, SIG_IGN);
	for (int k = 0; k < nfifos; k++)
		open_fifo(&fifos[k], O_RDWR);
	feed_cycle(0);
	start_child(argv + dashes + 1, env, nenv);
	if (holding)
		hold_cycle();

	static char buf[MAX_LINE];
	size_t held = 0;
	long cycle = 0;
	struct sample first = {0, 0, 0, 0};
	double last_end = now();
	int record = -1;
	if (device_log != NULL &&
	    (record = open(device_log, O_RDONLY | O_CLOEXEC)) == -1)
		die("open %s: %s", device_log, strerror(errno));
	for (;;) {
		struct pollfd p = {.fd = output, .events = POLLIN};
		/* A regular file does not wake a poll: the record is looked at
		 * every 5 ms. */
		int ready = poll(&p, 1, record == -1 ? 1000 : 5);
		if (ready < 0 && errno != EINTR)
			die("poll: %s", strerror(errno));
		if (now() - last_end > DEADLINE_S)
			die("no package for %d s", DEADLINE_S);
		long ended = 0;
		if (record != -1) {
			static char chunk[4096];
			ssize_t got;
			while ((got = read(record, chunk, sizeof chunk)) > 0)
				for (ssize_t j = 0; j < got; j++)
					ended += chunk[j] == '\n';
			/* The lines of a cycle whose write the record has (its
			 * reopens) came before that write: all are taken first. */
			if (ended > 0)
				ready = poll(&p, 1, 0);
		}
		while (ready > 0) {
			ssize_t n = read(output, buf + held, sizeof buf - 1 - held);
			if (n <= 0)
				die("the collector ended after %ld cycles", cycle);
			fwrite(buf + held, 1, (size_t)n, stdout);
			fflush(stdout);
			held += (size_t)n;
			buf[held] = '\0';
			char *line = buf, *end;
			while ((end = strchr(line, '\n')) != NULL) {
				*end = '\0';
				reopen_named(line);
				if (record == -1 && ends_cycle(line))
					ended++;
				line = end + 1;
			}
			held = (size_t)(buf + held - line);
			memmove(buf, line, held);
			if (held == sizeof buf - 1)
				held = 0; /* a line too long for any that counts */
			ready = record != -1 && ended > 0 ? poll(&p, 1, 0) : 0;
		}
		for (; ended > 0; ended--) {
			cycle++;
			last_end = now();
			if (startup != NULL) {
				record_startup(startup, last_end);
				return 0;
			}
			if (meter != NULL && cycle == warmup)
				first = take_sample();
			if (meter != NULL && cycle == warmup + cycles)
				write_meter(meter, cycles, first, take_sample());
			/* The last measured cycle's pause (and callgrind's dump
			 * at it) is past once the next cycle has ended. */
			if (cycle == warmup + cycles + 1) {
				finish(cycle);
				fflush(stdout);
				return 0;
			}
			feed_cycle(cycle);
			if (holding)
				hold_cycle();
		}
	}
}
