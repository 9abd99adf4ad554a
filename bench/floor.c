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
	/* An unfinished message that may still be a whole value. */
	MAX_HELD = MAX_VALUE,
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
	int filed; /* dev and ino are in the table of files */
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
/* The table of the sources' files: 2^k >= 2 * nsources source numbers
 * (k + 1), 0 where free. */
static struct source *sources;
static int *files;
static size_t files_mask;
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
	clean(out + keys, s->value, len);
	package_len += keys + len;
	package[package_len] = '\0';
	if (s->cut || len < s->len)
		add_report("Source %d: value cut to %zu bytes\n", k, len);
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
	s->fd = open(s->path, O_RDONLY);
	if (s->fd == -1 && errno == EMFILE) {
		close(old);
		old = -1;
		s->fd = open(s->path, O_RDONLY);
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
		ssize_t n = read(s->fd, scratch + MAX_HELD, DRAIN);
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
		polls[k].fd = sources[k].reopened ? -1 : sources[k].fd;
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
	/* No FIFO or device may take a closed standard stream's number. */
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
			fail("open /dev/null");
	int nsources = argc > 0 ? argc - 1 : 0;
	size_t slots = 2;
	while (slots < 2 * (size_t)nsources)
		slots *= 2;
	sources = calloc(1, ((size_t)nsources + 1) *
	    (sizeof *sources + sizeof(struct pollfd) + SOURCE_REPORT) +
	    slots * sizeof(int));
	if (sources == NULL)
		fail("calloc fds");
	struct pollfd *polls = (struct pollfd *)(sources + nsources + 1);
	files = (int *)(polls + nsources + 1);
	files_mask = slots - 1;
	report = (char *)(files + slots);
	report_size = ((size_t)nsources + 1) * SOURCE_REPORT;

	for (int k = 0; k < nsources; k++) {
		sources[k].path = argv[k + 1];
		if (mkfifo(argv[k + 1], 0666) == -1 && errno != EEXIST)
			fail("mkfifo pipe");
		check_new(k);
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
