/* The least a collector with package_sender's rules can do: the floor that
 * scripts/bench measures package_sender against.  It makes the same system
 * calls and prints the same lines, and is linked with the same libraries
 * (zlib, which package_sender's CRC builder needs), so that what the bench
 * counts beyond it is package_sender's own. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
	SOURCE_REPORT = 128,
};

struct source {
	const char *path;
	int fd;
	int cutting; /* inside an overlong message's cut-off rest */
	size_t held_len;
	char held[MAX_HELD];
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

static void fail(const char *context)
{
	perror(context);
	flush_report();
	exit(1);
}

static size_t digits(int k)
{
	size_t n = 1;
	for (; k >= 10; k /= 10)
		n++;
	return n;
}

static void add_pair(int k, const char *value, size_t len)
{
	size_t keys = sizeof " VALUE_ID= VALUE=" - 1 + digits(k);
	size_t pair = keys + len;
	if (pair > MAX_PAIR)
		pair = MAX_PAIR;
	if (package_len + pair > MAX_PACKAGE) {
		add_report("Package full: value of source %d left out\n", k);
		return;
	}
	char *out = package + package_len;
	snprintf(out, keys + 1, " VALUE_ID=%d VALUE=", k);
	for (size_t i = keys; i < pair; i++) {
		unsigned char c = (unsigned char)value[i - keys];
		out[i] = value[i - keys];
		if (c <= ' ' || c == 0x7f)
			out[i] = '_';
	}
	package_len += pair;
	package[package_len] = '\0';
}

static int is_end(char c)
{
	return c == '\0' || c == '\n';
}

/* Frames the held bytes joined with n newly read ones; returns how many
 * complete messages they end and leaves the newest in *value, *len. */
static int frame(struct source *s, size_t n, const char **value, size_t *len)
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
		}
		start = i + 1;
	}
	size_t tail = size - start;
	if (tail > MAX_HELD || (tail == MAX_HELD && data[size - 1] != '\r')) {
		count++;
		*value = data + start;
		*len = MAX_VALUE;
		s->cutting = 1;
		tail = 0;
	}
	memcpy(s->held, data + start, tail);
	s->held_len = tail;
	return count;
}

static void reopen(struct source *s)
{
	printf("Pipe '%s' closed by writer. Reopening...\n", s->path);
	int old = s->fd;
	s->fd = open(s->path, O_RDONLY);
	if (s->fd == -1)
		perror("Reopen pipe");
	close(old);
}

static void collect(struct source *s, int k)
{
	const char *value = NULL;
	size_t len = 0;
	int count = 0;

	while (count == 0) {
		ssize_t n = read(s->fd, scratch + MAX_HELD, DRAIN);
		if (n < 0) {
			perror("read pipe");
			add_report("Error reading from pipe\n");
			flush_report();
			exit(1);
		}
		if (n == 0) {
			memcpy(scratch, s->held, s->held_len);
			value = scratch;
			len = s->held_len < MAX_VALUE ? s->held_len : MAX_VALUE;
			s->held_len = 0;
			s->cutting = 0;
			reopen(s);
			break;
		}
		count = frame(s, (size_t)n, &value, &len);
	}
	if (count > 1)
		add_report("Source %d: dropped %d older values\n", k,
		    count - 1);
	if (len > 0)
		add_pair(k, value, len);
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
	int nsources = argc - 1;
	struct source *sources = calloc((size_t)nsources + 1,
	    sizeof *sources + SOURCE_REPORT);
	if (sources == NULL)
		fail("calloc fds");
	report = (char *)(sources + nsources + 1);
	report_size = ((size_t)nsources + 1) * SOURCE_REPORT;

	for (int k = 0; k < nsources; k++) {
		sources[k].path = argv[k + 1];
		if (mkfifo(argv[k + 1], 0666) == -1 && errno != EEXIST)
			fail("mkfifo pipe");
		sources[k].fd = open(argv[k + 1], O_RDONLY);
		if (sources[k].fd == -1)
			fail("open pipe for reading");
	}
	int device = open_device();
	if (device == -1) {
		flush_report();
		exit(1);
	}

	for (;;) {
		package_len = sizeof SENDER - 1;
		memcpy(package, SENDER, sizeof SENDER);
		for (int k = 0; k < nsources; k++)
			collect(&sources[k], k);
		send_package(&device);
		flush_report();
		usleep(200000);
	}
}
