/* The least a collector with package_sender's rules can do: the floor that
 * scripts/bench measures package_sender against.  It makes the same system
 * calls and prints the same lines, and is linked with the same libraries
 * (zlib, which package_sender's CRC builder needs), so that what the bench
 * counts beyond it is package_sender's own.  Built with -DNO_LEFT_OUT it
 * neither counts nor reports the values that a full package leaves out: a
 * cycle with no reports, beside which the cost of counting them shows. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define DEVICE "/dev/packet_receiver"
#define SENDER "SENDER=0x91"

enum {
	MAX_VALUE = 127,
	/* An unfinished message that may still be a whole value. */
	HELD_SIZE = MAX_VALUE,
	DRAIN_SIZE = 64 * 1024,
	/* A package and its terminating zero: 255 characters at most. */
	PACKAGE_SIZE = 256,
	MAX_PAIR = 127,
	/* Room for one source's report lines in one cycle, its summaries and
	 * its wait's line (its path apart). */
	SOURCE_REPORT = 480,
};

#ifdef NO_LEFT_OUT
enum { COUNT_LEFT_OUT = 0 };
#else
enum { COUNT_LEFT_OUT = 1 };
#endif

/* A value older than a pause when the package is built is read again. */
#define PAUSE_NS 200000000LL
#define SECOND_NS 1000000000LL
/* Repeated reports: at most a line a minute; quiet a minute, at once. */
#define PERIOD_NS (60 * SECOND_NS)

/* A kind of report of a source or the device. */
struct summary {
	int64_t line, last; /* its last line, its last occurrence */
	long pending;       /* counted since that line */
	int going_on;
};

/* A wait from the first turn without a value to the next value. */
struct wait {
	int64_t since;
	int lines, waiting;
};

struct source {
	const char *path;
	int fd;
	int cutting;    /* inside an overlong message's cut-off rest */
	int reopen_due; /* the writer left a last value; reopen at next read */
	int reopened;   /* reopened in this cycle, which it gives no value */
	int filed; /* dev and ino are in the table of files */
	dev_t dev;
	ino_t ino;
	size_t held_len;
	char held[HELD_SIZE];
	size_t len; /* this cycle's value */
	int dropped, cut;
	int64_t taken;
	char value[MAX_VALUE];
	struct summary s_dropped, s_cut, s_left;
	struct wait wait;
};

static char scratch[HELD_SIZE + DRAIN_SIZE];
/* The table of the sources' files: 2^k >= 2 * nsources source numbers
 * (k + 1), 0 where free. */
static struct source *sources;
static int *files;
static size_t files_mask;
static char package[PACKAGE_SIZE];
static size_t package_len;
static char *report;
static size_t report_size, report_len;

static int nsources, taken_now, waits_shown, notify_fd = -1;
static int64_t last_taken;
/* The earliest time a source's summary is due; the sources are looked at
 * for their summaries only from then on. */
static int64_t next_due = INT64_MAX;
/* The sources whose values the package carries, which count as dropped
 * when it is not sent. */
static int placed[(PACKAGE_SIZE - 1) / 16], nplaced;
static struct summary dev_open, dev_write;
static int open_error, write_error;
enum { SHOWN_NOTHING, SENDING, WAITING, DEVICE_GONE };
static int status, status_error;
/* The tick's and the stops' view of the main line. */
static volatile sig_atomic_t in_blocking, stop_sig, watched = -1;

static void flush_report(void)
{
	if (report_len > 0)
		write(2, report, report_len);
	report_len = 0;
}

static int64_t now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Counts n at t; 1 when they are to be written at once, after *before (a
 * count, 0 for none) of the run before, which took *secs.  What is counted
 * for a summary makes *due no later than its line's time. */
static int count(struct summary *s, int64_t t, long n, long *before,
    long *secs, int64_t *due)
{
	*before = 0;
	if (s->going_on && t - s->last < PERIOD_NS) {
		if (s->pending == 0 && s->line + PERIOD_NS < *due)
			*due = s->line + PERIOD_NS;
		s->pending += n;
		s->last = t;
		return 0;
	}
	*before = s->pending;
	*secs = (long)((t - s->line) / SECOND_NS);
	s->pending = 0;
	s->going_on = 1;
	s->line = s->last = t;
	return 1;
}

/* The summary due at t (all of it when rest), as a count and seconds. */
static long take(struct summary *s, int64_t t, int rest, long *secs)
{
	if (s->pending == 0 || (!rest && t - s->line < PERIOD_NS))
		return 0;
	long n = s->pending;
	*secs = (long)((t - s->line) / SECOND_NS);
	s->pending = 0;
	s->line = t;
	return n;
}

__attribute__((format(printf, 1, 2)))
static void add_report(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	int n = vsnprintf(report + report_len, report_size - report_len, format,
	    args);
	va_end(args);
	if (n > 0 && (size_t)n < report_size - report_len)
		report_len += (size_t)n;
}

static void dropped_summary(int k, long n, long secs)
{
	if (n > 0)
		add_report("Source %d: dropped %ld older value%s in %ld s\n", k, n,
		    n == 1 ? "" : "s", secs);
}

static void cut_summary(int k, long n, long secs)
{
	if (n > 0)
		add_report("Source %d: %ld values cut in %ld s\n", k, n, secs);
}

static void left_summary(int k, long n, long secs)
{
	if (n > 0)
		add_report("Package full: %ld values of source %d left out in "
		    "%ld s\n", n, k, secs);
}

static void device_summary(const char *what, long n, long secs, int error)
{
	if (n > 0)
		add_report("%s " DEVICE ": failed %ld times in %ld s: %s\n", what,
		    n, secs, strerrordesc_np(error));
}

static void count_dropped(int k, long n, int64_t t)
{
	long before, secs;
	if (count(&sources[k].s_dropped, t, n, &before, &secs, &next_due)) {
		dropped_summary(k, before, secs);
		if (n == 1)
			add_report("Source %d: dropped 1 older value\n", k);
		else
			add_report("Source %d: dropped %ld older values\n", k, n);
	}
}

static void notify(const char *text)
{
	if (notify_fd != -1)
		send(notify_fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void show_sending(void)
{
	char text[64];
	status = SENDING;
	snprintf(text, sizeof text, "STATUS=Sending packages of %d sources",
	    nsources);
	notify(text);
}

static void show_waiting(int k, int64_t since, int64_t t)
{
	status = WAITING;
	if (notify_fd == -1)
		return;
	struct timespec wall;
	clock_gettime(CLOCK_REALTIME, &wall);
	time_t began = wall.tv_sec - (time_t)((t - since) / SECOND_NS);
	struct tm local;
	localtime_r(&began, &local);
	char text[4200];
	snprintf(text, sizeof text, "STATUS=Waiting on %s (source %d) since "
	    "%02d:%02d:%02d", sources[k].path, k, local.tm_hour, local.tm_min,
	    local.tm_sec);
	notify(text);
}

static void show_device(int error)
{
	char text[160];
	status = DEVICE_GONE;
	status_error = error;
	snprintf(text, sizeof text, "STATUS=Device " DEVICE " cannot be "
	    "opened: %s", strerrordesc_np(error));
	notify(text);
}

static int open_notify(void)
{
	const char *path = getenv("NOTIFY_SOCKET");
	struct sockaddr_un addr = {.sun_family = AF_UNIX};
	if (path == NULL || (path[0] != '/' && path[0] != '@') ||
	    strlen(path) >= sizeof addr.sun_path)
		return -1;
	size_t len = strlen(path);
	memcpy(addr.sun_path, path, len);
	if (path[0] == '@')
		addr.sun_path[0] = '\0';
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd != -1 && connect(fd, (struct sockaddr *)&addr,
	    (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len)) == -1) {
		close(fd);
		fd = -1;
	}
	if (fd != -1)
		tzset();
	return fd;
}

/* A waiting line is due at 10 s, 1 min, 10 min, then every hour. */
static int wait_due(struct wait *w, int64_t t)
{
	static const int64_t first[] = {10, 60, 600};
	int64_t due = w->lines < 3 ? first[w->lines] : (w->lines - 2) * 3600LL;
	if (!w->waiting || t - w->since < due * SECOND_NS)
		return 0;
	w->lines++;
	return 1;
}

static void waiting_line(char *out, size_t size, int k, int64_t t)
{
	snprintf(out, size, "Source %d: waiting on '%s' for %ld s\n", k,
	    sources[k].path, (long)((t - sources[k].wait.since) / SECOND_NS));
}

static void on_tick(int sig)
{
	(void)sig;
	int k = watched, saved = errno;
	if (sources != NULL && k >= 0) {
		int64_t t = now();
		if (wait_due(&sources[k].wait, t)) {
			char line[4200];
			waiting_line(line, sizeof line, k, t);
			write(2, line, strlen(line));
			if (sources[k].wait.lines == 1) {
				waits_shown++;
				show_waiting(k, sources[k].wait.since, t);
			}
		}
	}
	errno = saved;
}

/* Before an end: the values taken in this cycle count as dropped, and all
 * that is counted is written, with the buffered progress lines. */
static void write_rest(void)
{
	int64_t t = now();
	long n, secs = 0;
	for (int k = 0; k < taken_now; k++)
		if ((n = sources[k].dropped + (sources[k].len > 0)) > 0)
			count_dropped(k, n, t);
	taken_now = 0;
	for (int k = 0; k < nsources; k++) {
		n = take(&sources[k].s_dropped, t, 1, &secs);
		dropped_summary(k, n, secs);
		n = take(&sources[k].s_cut, t, 1, &secs);
		cut_summary(k, n, secs);
		n = take(&sources[k].s_left, t, 1, &secs);
		left_summary(k, n, secs);
	}
	n = take(&dev_open, t, 1, &secs);
	device_summary("open", n, secs, open_error);
	n = take(&dev_write, t, 1, &secs);
	device_summary("write", n, secs, write_error);
	flush_report();
	fflush(stdout);
}

static void stop_now(void)
{
	sigset_t set;
	in_blocking = 0;
	sigfillset(&set);
	sigprocmask(SIG_BLOCK, &set, NULL);
	int sig = stop_sig;
	if (report != NULL)
		write_rest();
	else
		fflush(stdout);
	signal(sig, SIG_DFL);
	sigemptyset(&set);
	sigaddset(&set, sig);
	raise(sig);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	_exit(128 + sig);
}

static void on_stop(int sig)
{
	if (stop_sig == 0)
		stop_sig = sig;
	if (in_blocking)
		stop_now();
}

/* A blocking call: a stop before it is taken here, one during it by its
 * handler. */
static void blocking(void)
{
	in_blocking = 1;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	if (stop_sig != 0)
		stop_now();
}

static void unblocking(void)
{
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	in_blocking = 0;
}

static int open_fifo(const char *path)
{
	blocking();
	int fd = open(path, O_RDONLY);
	unblocking();
	return fd;
}

static ssize_t read_fifo(int fd)
{
	blocking();
	ssize_t n = read(fd, scratch + HELD_SIZE, DRAIN_SIZE);
	unblocking();
	return n;
}

static void take_signals(void)
{
	static const int stops[] = {SIGTERM, SIGINT, SIGHUP};
	struct sigaction sa = {.sa_handler = on_stop, .sa_flags = SA_RESTART};
	sigfillset(&sa.sa_mask);
	for (int i = 0; i < 3; i++)
		sigaction(stops[i], &sa, NULL);
	sa.sa_handler = on_tick;
	sigaction(SIGALRM, &sa, NULL);
	struct itimerval second = {{1, 0}, {1, 0}};
	setitimer(ITIMER_REAL, &second, NULL);
}

/* For the start-up, before any report line. */
static void fail(const char *context)
{
	perror(context);
	exit(1);
}

static size_t digits(int k)
{
	size_t n = 1;
	for (; k >= 10; k /= 10)
		n++;
	return n;
}

/* How many bytes of a UTF-8 character c begins; 1 for any other byte. */
static size_t utf8_len(unsigned char c)
{
	return c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
	    : c >= 0xf0 && c <= 0xf4 ? 4 : 1;
}

/* At most room bytes of value, ending before a UTF-8 character that would
 * not fit whole. */
static size_t shown(const char *value, size_t len, size_t room)
{
	if (len <= room)
		return len;
	size_t i = 0;
	while (i < room) {
		size_t n = utf8_len((unsigned char)value[i]);
		for (size_t j = 1; j < n; j++)
			if (i + j >= len || ((unsigned char)value[i + j] & 0xc0) != 0x80)
				n = 1;
		if (i + n > room)
			break;
		i += n;
	}
	return i;
}

/* The code point of the well-formed UTF-8 character at value[0], and its
 * length in *n; 0 in *n where none begins there. */
static unsigned utf8_char(const unsigned char *v, size_t len, size_t *n)
{
	unsigned c = v[0], low = 0x80, high = 0xbf;
	*n = 0;
	if (c >= 0xc2 && c <= 0xdf) {
		*n = 2;
		c &= 0x1f;
	} else if (c >= 0xe0 && c <= 0xef) {
		*n = 3;
		low = c == 0xe0 ? 0xa0 : 0x80;
		high = c == 0xed ? 0x9f : 0xbf;
		c &= 0x0f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		*n = 4;
		low = c == 0xf0 ? 0x90 : 0x80;
		high = c == 0xf4 ? 0x8f : 0xbf;
		c &= 0x07;
	}
	if (*n > len) {
		*n = 0;
		return 0;
	}
	for (size_t i = 1; i < *n; i++) {
		if (v[i] < low || v[i] > high) {
			*n = 0;
			return 0;
		}
		c = c << 6 | (v[i] & 0x3f);
		low = 0x80;
		high = 0xbf;
	}
	return c;
}

/* Unicode's white space outside ASCII. */
static int is_wide_blank(unsigned c)
{
	return c == 0x85 || c == 0xa0 || c == 0x1680 ||
	    (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
	    c == 0x202f || c == 0x205f || c == 0x3000;
}

/* Blanks, control bytes, Unicode white space and 0x85 and 0xa0 outside
 * UTF-8 become '_', byte for byte. */
static void clean(char *out, const char *value, size_t len)
{
	const unsigned char *v = (const unsigned char *)value;
	for (size_t i = 0; i < len;) {
		size_t n = 1;
		int blank;
		if (v[i] < 0x80) {
			blank = v[i] <= ' ' || v[i] == 0x7f;
		} else {
			unsigned c = utf8_char(v + i, len - i, &n);
			blank = n == 0 ? v[i] == 0x85 || v[i] == 0xa0
			    : is_wide_blank(c);
			if (n == 0)
				n = 1;
		}
		for (size_t end = i + n; i < end; i++)
			out[i] = blank ? '_' : (char)v[i];
	}
}

static void add_pair(int k, struct source *s, int64_t t)
{
	long before, secs = 0;
	/* Once not even the shortest pair fits, the value is not looked at. */
	int full = package_len + sizeof " VALUE_ID=0 VALUE=x" > PACKAGE_SIZE;
	size_t keys = 0, len = 0;
	if (!full) {
		keys = sizeof " VALUE_ID= VALUE=" - 1 + digits(k);
		size_t pair = keys + s->len;
		if (pair > MAX_PAIR)
			pair = MAX_PAIR;
		len = shown(s->value, s->len, pair - keys);
	}
	if (full || package_len + keys + len >= PACKAGE_SIZE) {
		if (COUNT_LEFT_OUT &&
		    count(&s->s_left, t, 1, &before, &secs, &next_due)) {
			left_summary(k, before, secs);
			add_report("Package full: value of source %d left out\n", k);
		}
		return;
	}
	char *out = package + package_len;
	snprintf(out, keys + 1, " VALUE_ID=%d VALUE=", k);
	clean(out + keys, s->value, len);
	package_len += keys + len;
	package[package_len] = '\0';
	placed[nplaced++] = k;
	if ((s->cut || len < s->len) && count(&s->s_cut, t, 1, &before, &secs,
	    &next_due)) {
		cut_summary(k, before, secs);
		add_report("Source %d: value cut to %zu bytes\n", k, len);
	}
}

static int is_end(char c)
{
	return c == '\0' || c == '\n' || c == '\r';
}

/* Frames the held bytes joined with n newly read ones; returns how many
 * complete messages they end and leaves the newest in *value, *len, *cut. */
static int frame(struct source *s, size_t n, const char **value, size_t *len,
    int *cut)
{
	char *data = scratch + HELD_SIZE - s->held_len;
	size_t size = s->held_len + n, start = 0, i = 0;
	int count = 0;

	memcpy(data, s->held, s->held_len);
	if (s->cutting) {
		while (i < size && !is_end(data[i]))
			i++;
		if (i == size) {
			s->held_len = 0;
			return 0;
		}
		s->cutting = 0;
		start = ++i;
	}
	for (; i < size; i++) {
		if (!is_end(data[i]))
			continue;
		size_t text = i - start;
		if (text > 0) {
			count++;
			*value = data + start;
			*len = text < MAX_VALUE ? text : MAX_VALUE;
			*cut = text > MAX_VALUE;
		}
		start = i + 1;
	}
	size_t tail = size - start;
	if (tail > MAX_VALUE) {
		count++;
		*value = data + start;
		*len = MAX_VALUE;
		*cut = 1;
		s->cutting = 1;
		tail = 0;
	}
	memcpy(s->held, data + start, tail);
	s->held_len = tail;
	return count;
}

static size_t home(dev_t dev, ino_t ino)
{
	return (ino * 0x9e3779b97f4a7c15U ^ dev) & files_mask;
}

/* The source number (k + 1) of the file, or 0. */
static int owner(dev_t dev, ino_t ino)
{
	for (size_t i = home(dev, ino); files[i] != 0; i = (i + 1) & files_mask)
		if (sources[files[i] - 1].dev == dev &&
		    sources[files[i] - 1].ino == ino)
			return files[i];
	return 0;
}

/* Enters source k's file in place of the one it had; the entries after a
 * freed slot move up where their probe passed it. */
static void enter(int k, dev_t dev, ino_t ino)
{
	struct source *s = &sources[k];
	if (s->filed) {
		size_t i = home(s->dev, s->ino);
		while (files[i] != k + 1)
			i = (i + 1) & files_mask;
		for (size_t j = (i + 1) & files_mask; files[j] != 0;
		    j = (j + 1) & files_mask) {
			const struct source *o = &sources[files[j] - 1];
			size_t h = home(o->dev, o->ino);
			if (((j - h) & files_mask) >= ((j - i) & files_mask)) {
				files[i] = files[j];
				i = j;
			}
		}
		files[i] = 0;
	}
	s->dev = dev;
	s->ino = ino;
	s->filed = 1;
	size_t i = home(dev, ino);
	while (files[i] != 0)
		i = (i + 1) & files_mask;
	files[i] = k + 1;
}

/* Another source's file (a link put in the FIFO's place) is refused as a
 * failed open. */
static void reopen(struct source *s)
{
	int old = s->fd;
	s->fd = open_fifo(s->path);
	if (s->fd == -1 && errno == EMFILE) {
		close(old);
		old = -1;
		s->fd = open_fifo(s->path);
	}
	struct stat st;
	if (s->fd == -1) {
		perror("Reopen pipe");
	} else if (fstat(s->fd, &st) == 0) {
		int k = (int)(s - sources), j = owner(st.st_dev, st.st_ino) - 1;
		if (j == -1) {
			enter(k, st.st_dev, st.st_ino);
		} else if (j != k) {
			int a = j < k ? j : k, b = j < k ? k : j;
			fprintf(stderr,
			    "Sources %d and %d are the same file: '%s' and '%s'\n",
			    a, b, sources[a].path, sources[b].path);
			close(s->fd);
			s->fd = -1;
		}
	}
	if (old != -1)
		close(old);
}

static void read_failed(void)
{
	perror("read pipe");
	write_rest();
	add_report("Error reading from pipe\n");
	flush_report();
	exit(1);
}

static void keep(struct source *s, const char *value, size_t len, int cut)
{
	memcpy(s->value, value, len);
	s->len = len;
	s->cut = cut;
}

static void collect(struct source *s)
{
	const char *value = NULL;
	size_t len = 0;
	int count = 0, cut = 0;

	s->len = 0;
	s->dropped = 0;
	s->reopened = 0;
	if (s->reopen_due) {
		s->reopen_due = 0;
		reopen(s);
		if (s->fd == -1)
			return;
	}
	while (count == 0) {
		int cutting = s->cutting;
		ssize_t n = read_fifo(s->fd);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			read_failed();
		if (n == 0) {
			printf("Pipe '%s' closed by writer. Reopening...\n",
			    s->path);
			keep(s, s->held, s->held_len, 0);
			s->held_len = 0;
			s->cutting = 0;
			if (s->len > 0) {
				s->reopen_due = 1;
			} else {
				reopen(s);
				s->reopened = 1;
			}
			return;
		}
		count = frame(s, (size_t)n, &value, &len, &cut);
		/* A read inside an overlong message's rest ends the turn. */
		if (count == 0 && cutting)
			return;
	}
	s->dropped = count - 1;
	keep(s, value, len, cut);
}

/* The sources taken more than a pause before the last one are read once
 * more, without waiting, where new bytes have come. */
static void read_stale(struct source *sources, int nsources,
    struct pollfd *polls)
{
	int stale = 0;
	while (stale < nsources - 1 &&
	    sources[nsources - 1].taken - sources[stale].taken > PAUSE_NS)
		stale++;
	if (stale == 0)
		return;
	for (int k = 0; k < stale; k++) {
		polls[k].fd = sources[k].reopened ? -1 : sources[k].fd;
		polls[k].events = POLLIN;
	}
	if (poll(polls, (nfds_t)stale, 0) <= 0)
		return;
	for (int k = 0; k < stale; k++) {
		if (!(polls[k].revents & POLLIN))
			continue;
		struct source *s = &sources[k];
		ssize_t n = read_fifo(s->fd);
		if (n < 0 && errno != EINTR)
			read_failed();
		const char *value = NULL;
		size_t len = 0;
		int cut = 0;
		int count = n > 0 ? frame(s, (size_t)n, &value, &len, &cut) : 0;
		if (count == 0)
			continue;
		s->dropped += count - 1 + (s->len > 0);
		keep(s, value, len, cut);
	}
}

/* Refuses a path that names the file of an earlier source. */
static void check_new(int k)
{
	struct stat st;
	if (stat(sources[k].path, &st) == -1)
		return;
	int j = owner(st.st_dev, st.st_ino);
	if (j != 0) {
		fprintf(stderr,
		    "Sources %d and %d are the same file: '%s' and '%s'\n",
		    j - 1, k, sources[j - 1].path, sources[k].path);
		exit(1);
	}
	enter(k, st.st_dev, st.st_ino);
}

static int open_device(void)
{
	int fd = open(DEVICE, O_WRONLY);
	if (fd != -1)
		printf("Opened " DEVICE " for writing.\n");
	return fd;
}

/* A failed open or write: the first of a run at once, as perror does,
 * after what the run before left unwritten; the values the package carried
 * are dropped. */
static void device_failed(struct summary *s, const char *what, int *last,
    int error)
{
	long before, secs = 0;
	int64_t due = 0, t = now();
	if (count(s, t, 1, &before, &secs, &due)) {
		if (before > 0) {
			char line[256];
			int n = snprintf(line, sizeof line, "%s " DEVICE ": failed %ld "
			    "times in %ld s: %s\n", what, before, secs,
			    strerrordesc_np(*last));
			write(2, line, (size_t)n);
		}
		fprintf(stderr, "%s " DEVICE ": %s\n", what, strerror(error));
	}
	*last = error;
	for (int i = 0; i < nplaced; i++)
		count_dropped(placed[i], 1, t);
}

/* A device whose write failed is opened again for the next package. */
static void send_package(int *device)
{
	if (*device == -1 && (*device = open_device()) == -1) {
		int error = errno;
		device_failed(&dev_open, "open", &open_error, error);
		if (status != DEVICE_GONE || status_error != error)
			show_device(error);
		return;
	}
	ssize_t n = write(*device, package, package_len);
	if (n < 0) {
		device_failed(&dev_write, "write", &write_error, errno);
		close(*device);
		*device = -1;
	} else if ((size_t)n < package_len) {
		add_report("Short write to " DEVICE ": %ld of %zu bytes\n",
		    (long)n, package_len);
	} else {
		printf("Wrote %ld bytes to %s\n", (long)n, DEVICE);
		if (status != SENDING && waits_shown == 0)
			show_sending();
	}
}

/* A turn's end at t: a value ends a wait, a turn without one may make its
 * waiting line due. */
static void end_turn(int k, int64_t t)
{
	struct wait *w = &sources[k].wait;
	if (sources[k].len > 0) {
		if (w->lines > 0) {
			add_report("Source %d: value after %ld s\n", k,
			    (long)((t - w->since) / SECOND_NS));
			waits_shown--;
		}
		w->waiting = 0;
		w->lines = 0;
	} else if (wait_due(w, t)) {
		waiting_line(report + report_len, report_size - report_len, k, t);
		report_len += strlen(report + report_len);
		if (w->lines == 1) {
			waits_shown++;
			show_waiting(k, w->since, t);
		}
	}
}

static int64_t due_at(const struct summary *s)
{
	return s->pending == 0 ? INT64_MAX : s->line + PERIOD_NS;
}

/* The summaries due at t, of every source. */
static void put_due(int64_t t)
{
	int64_t next = INT64_MAX;
	for (int k = 0; k < nsources; k++) {
		struct source *s = &sources[k];
		long secs = 0, n;
		if ((n = take(&s->s_dropped, t, 0, &secs)))
			dropped_summary(k, n, secs);
		if ((n = take(&s->s_cut, t, 0, &secs)))
			cut_summary(k, n, secs);
		if ((n = take(&s->s_left, t, 0, &secs)))
			left_summary(k, n, secs);
		int64_t d[3] = {due_at(&s->s_dropped), due_at(&s->s_cut),
		    due_at(&s->s_left)};
		for (int i = 0; i < 3; i++)
			if (d[i] < next)
				next = d[i];
	}
	next_due = next;
}

static void begin_turn(struct wait *w, int64_t t)
{
	if (!w->waiting) {
		w->since = t;
		w->lines = 0;
	}
	w->waiting = 1;
}

int main(int argc, char *argv[])
{
	/* No FIFO or device may take a closed standard stream's number. */
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
			fail("open /dev/null");
	nsources = argc > 0 ? argc - 1 : 0;
	size_t slots = 2, paths = 0;
	while (slots < 2 * (size_t)nsources)
		slots *= 2;
	for (int k = 1; k < argc; k++)
		paths += strlen(argv[k]);
	sources = calloc(1, ((size_t)nsources + 1) *
	    (sizeof *sources + sizeof(struct pollfd) + SOURCE_REPORT) +
	    slots * sizeof(int) + paths);
	if (sources == NULL)
		fail("calloc fds");
	struct pollfd *polls = (struct pollfd *)(sources + nsources + 1);
	files = (int *)(polls + nsources + 1);
	files_mask = slots - 1;
	notify_fd = open_notify();
	take_signals();

	for (int k = 0; k < nsources; k++) {
		sources[k].path = argv[k + 1];
		if (mkfifo(argv[k + 1], 0666) == -1 && errno != EEXIST)
			fail("mkfifo pipe");
		check_new(k);
		begin_turn(&sources[k].wait, now());
		watched = k;
		sources[k].fd = open_fifo(argv[k + 1]);
		watched = -1;
		if (sources[k].fd == -1)
			fail("open pipe for reading");
	}
	report = (char *)(files + slots);
	report_size = ((size_t)nsources + 1) * SOURCE_REPORT + paths;
	int device = open_device();
	if (device == -1) {
		perror("open " DEVICE);
		exit(1);
	}
	last_taken = now() - PAUSE_NS;

	for (;;) {
		int64_t turn = last_taken + PAUSE_NS;
		for (int k = 0; k < nsources; k++) {
			begin_turn(&sources[k].wait, turn);
			watched = k;
			collect(&sources[k]);
			watched = -1;
			taken_now = k + 1;
			turn = sources[k].taken = now();
			end_turn(k, turn);
		}
		if (nsources > 0)
			last_taken = sources[nsources - 1].taken;
		read_stale(sources, nsources, polls);
		package_len = sizeof SENDER - 1;
		memcpy(package, SENDER, sizeof SENDER);
		nplaced = 0;
		for (int k = 0; k < nsources; k++) {
			struct source *s = &sources[k];
			if (s->dropped > 0)
				count_dropped(k, s->dropped, last_taken);
			if (s->len > 0)
				add_pair(k, s, last_taken);
		}
		taken_now = 0;
		if (last_taken >= next_due)
			put_due(last_taken);
		send_package(&device);
		if (dev_open.pending || dev_write.pending) {
			long secs = 0, n;
			int64_t t = now();
			if ((n = take(&dev_open, t, 0, &secs)))
				device_summary("open", n, secs, open_error);
			if ((n = take(&dev_write, t, 0, &secs)))
				device_summary("write", n, secs, write_error);
		}
		flush_report();
		/* The tick cuts the pause short: its rest is slept. */
		struct timespec pause = {0, PAUSE_NS}, rest;
		blocking();
		if (nanosleep(&pause, &rest) == -1 && errno == EINTR)
			while (clock_nanosleep(CLOCK_REALTIME, 0, &rest, &rest) ==
			    EINTR)
				;
		unblocking();
	}
}
