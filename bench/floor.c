/* The least a collector with package_sender's rules can do: the floor that
 * scripts/bench measures package_sender against.  It makes the same system
 * calls and prints the same lines, and is linked with the same libraries
 * (zlib, which package_sender's CRC builder needs), so that what the bench
 * counts beyond it is package_sender's own. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define DEVICE "/dev/packet_receiver"
#define SENDER "SENDER=0x91"

enum {
	MAX_VALUE = 127,
	/* An unfinished message of MAX_VALUE bytes and the "\r" of its end. */
	MAX_HELD = MAX_VALUE + 1,
	DRAIN = 64 * 1024,
	MAX_PACKAGE = 255,
	MAX_PAIR = 127,
	/* Room for one source's report lines in one cycle. */
	SOURCE_REPORT = 160,
};

/* A value older than a pause when the package is built is read again. */
#define PAUSE_NS 200000000LL

struct source {
	const char *path;
	int fd;
	int cutting;    /* inside an overlong message's cut-off rest */
	int reopen_due; /* the writer left a last value; reopen at next read */
	int reopened;   /* reopened in this cycle, which it gives no value */
	dev_t dev;
	ino_t ino;
	size_t held_len;
	char held[MAX_HELD];
	size_t len; /* this cycle's value */
	int dropped, cut;
	int64_t taken;
	char value[MAX_VALUE];
};

static char scratch[MAX_HELD + DRAIN];
static char package[MAX_PACKAGE + 1];
static size_t package_len;
static char *report;
static size_t report_size, report_len;

static void flush_report(void)
{
	if (report_len > 0)
		write(2, report, report_len);
	report_len = 0;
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

static void add_pair(int k, const struct source *s)
{
	size_t keys = sizeof " VALUE_ID= VALUE=" - 1 + digits(k);
	size_t pair = keys + s->len;
	if (pair > MAX_PAIR)
		pair = MAX_PAIR;
	size_t len = shown(s->value, s->len, pair - keys);
	if (package_len + keys + len > MAX_PACKAGE) {
		add_report("Package full: value of source %d left out\n", k);
		return;
	}
	char *out = package + package_len;
	snprintf(out, keys + 1, " VALUE_ID=%d VALUE=", k);
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)s->value[i];
		out[keys + i] = (char)(c <= ' ' || c == 0x7f ? '_' : c);
	}
	package_len += keys + len;
	package[package_len] = '\0';
	if (s->cut || len < s->len)
		add_report("Source %d: value cut to %zu bytes\n", k, len);
}

static int is_end(char c)
{
	return c == '\0' || c == '\n';
}

/* Frames the held bytes joined with n newly read ones; returns how many
 * complete messages they end and leaves the newest in *value, *len, *cut. */
static int frame(struct source *s, size_t n, const char **value, size_t *len,
    int *cut)
{
	char *data = scratch + MAX_HELD - s->held_len;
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
		if (data[i] == '\n' && text > 0 && data[i - 1] == '\r')
			text--;
		if (text > 0) {
			count++;
			*value = data + start;
			*len = text < MAX_VALUE ? text : MAX_VALUE;
			*cut = text > MAX_VALUE;
		}
		start = i + 1;
	}
	size_t tail = size - start;
	if (tail > MAX_HELD || (tail == MAX_HELD && data[size - 1] != '\r')) {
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

static void reopen(struct source *s)
{
	int old = s->fd;
	s->fd = open(s->path, O_RDONLY);
	if (s->fd == -1 && errno == EMFILE) {
		close(old);
		old = -1;
		s->fd = open(s->path, O_RDONLY);
	}
	if (s->fd == -1)
		perror("Reopen pipe");
	if (old != -1)
		close(old);
}

static void read_failed(void)
{
	perror("read pipe");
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
		ssize_t n = read(s->fd, scratch + MAX_HELD, DRAIN);
		if (n < 0)
			read_failed();
		if (n == 0) {
			printf("Pipe '%s' closed by writer. Reopening...\n",
			    s->path);
			len = s->held_len;
			if (len > 0 && s->held[len - 1] == '\r')
				len--;
			keep(s, s->held, len < MAX_VALUE ? len : MAX_VALUE, 0);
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
	}
	s->dropped = count - 1;
	keep(s, value, len, cut);
}

static int64_t now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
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
		polls[k].fd = sources[k].reopen_due || sources[k].reopened ? -1
		    : sources[k].fd;
		polls[k].events = POLLIN;
	}
	if (poll(polls, (nfds_t)stale, 0) <= 0)
		return;
	for (int k = 0; k < stale; k++) {
		if (!(polls[k].revents & POLLIN))
			continue;
		struct source *s = &sources[k];
		ssize_t n = read(s->fd, scratch + MAX_HELD, DRAIN);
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

/* Refuses a path that names the file of an earlier source; slots is a table
 * of 2^k >= 2 * nsources source numbers (k + 1), 0 where free. */
static void check_new(struct source *sources, int k, int *slots, size_t mask)
{
	struct stat st;
	if (stat(sources[k].path, &st) == -1)
		return;
	sources[k].dev = st.st_dev;
	sources[k].ino = st.st_ino;
	size_t i = (st.st_ino * 0x9e3779b97f4a7c15U ^ st.st_dev) & mask;
	for (; slots[i] != 0; i = (i + 1) & mask) {
		struct source *o = &sources[slots[i] - 1];
		if (o->ino == st.st_ino && o->dev == st.st_dev) {
			fprintf(stderr,
			    "Sources %d and %d are the same file: '%s' and '%s'\n",
			    slots[i] - 1, k, o->path, sources[k].path);
			exit(1);
		}
	}
	slots[i] = k + 1;
}

static int open_device(void)
{
	int fd = open(DEVICE, O_WRONLY);
	if (fd == -1)
		perror("open " DEVICE);
	else
		printf("Opened " DEVICE " for writing.\n");
	return fd;
}

/* A device whose write failed is opened again for the next package. */
static void send_package(int *device)
{
	if (*device == -1 && (*device = open_device()) == -1)
		return;
	ssize_t n = write(*device, package, package_len);
	if (n < 0) {
		perror("write " DEVICE);
		close(*device);
		*device = -1;
	} else if ((size_t)n < package_len) {
		add_report("Short write to " DEVICE ": %ld of %zu bytes\n",
		    (long)n, package_len);
	} else {
		printf("Wrote %ld bytes to %s\n", (long)n, DEVICE);
	}
}

int main(int argc, char *argv[])
{
	int nsources = argc > 0 ? argc - 1 : 0;
	size_t slots = 2;
	while (slots < 2 * (size_t)nsources)
		slots *= 2;
	struct source *sources = calloc(1, ((size_t)nsources + 1) *
	    (sizeof *sources + sizeof(struct pollfd) + SOURCE_REPORT) +
	    slots * sizeof(int));
	if (sources == NULL)
		fail("calloc fds");
	struct pollfd *polls = (struct pollfd *)(sources + nsources + 1);
	int *files = (int *)(polls + nsources + 1);
	report = (char *)(files + slots);
	report_size = ((size_t)nsources + 1) * SOURCE_REPORT;

	for (int k = 0; k < nsources; k++) {
		sources[k].path = argv[k + 1];
		if (mkfifo(argv[k + 1], 0666) == -1 && errno != EEXIST)
			fail("mkfifo pipe");
		check_new(sources, k, files, slots - 1);
		sources[k].fd = open(argv[k + 1], O_RDONLY);
		if (sources[k].fd == -1)
			fail("open pipe for reading");
	}
	int device = open_device();
	if (device == -1)
		exit(1);

	for (;;) {
		for (int k = 0; k < nsources; k++) {
			collect(&sources[k]);
			sources[k].taken = now();
		}
		read_stale(sources, nsources, polls);
		package_len = sizeof SENDER - 1;
		memcpy(package, SENDER, sizeof SENDER);
		for (int k = 0; k < nsources; k++) {
			if (sources[k].dropped > 0)
				add_report("Source %d: dropped %d older values\n", k,
				    sources[k].dropped);
			if (sources[k].len > 0)
				add_pair(k, &sources[k]);
		}
		send_package(&device);
		flush_report();
		usleep(200000);
	}
}
