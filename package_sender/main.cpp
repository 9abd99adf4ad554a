// package_sender: collects each source FIFO's newest value every cycle and
// writes them as one package to the packet receiver device.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "package.h"
#include "source.h"

namespace {

constexpr const char *CHAR_DEV = "/dev/packet_receiver";
constexpr useconds_t CYCLE_PAUSE_US = 200000;
// A value taken longer than this before its package is built is stale.
constexpr std::int64_t CYCLE_PAUSE_NS = std::int64_t{CYCLE_PAUSE_US} * 1000;

// The texts of the cycle's report lines; the report buffer is sized from
// them.
constexpr char DROPPED_LINE[] = "Source %d: dropped %d older values\n";
constexpr char CUT_LINE[] = "Source %d: value cut to %zu bytes\n";
constexpr char LEFT_OUT_LINE[] = "Package full: value of source %d left out\n";
constexpr char SHORT_WRITE_LINE[] = "Short write to %s: %ld of %zu bytes\n";
constexpr char READ_FAILED_LINE[] = "Error reading from pipe\n";

// Room for any number a report line holds.
constexpr std::size_t NUMBER_TEXT = sizeof "-9223372036854775808" - 1;
constexpr std::size_t SOURCE_REPORT_SIZE =
    sizeof DROPPED_LINE + sizeof CUT_LINE + sizeof LEFT_OUT_LINE +
    4 * NUMBER_TEXT;
constexpr std::size_t CYCLE_REPORT_SIZE =
    sizeof SHORT_WRITE_LINE + std::string_view(CHAR_DEV).size() +
    2 * NUMBER_TEXT + sizeof READ_FAILED_LINE;

// The cycle's report lines, written to standard error at once.
struct report {
	char *text;
	std::size_t size;
	std::size_t len;
};

// The read area the sources share: static, so that its pages are neither
// cleared nor made resident before a read fills them.
char scratch_area[SCRATCH_SIZE];

// Everything the collector holds, from one allocation besides the read
// area: the source table, the poll table for reading sources again, the
// table of the sources' files, and the report buffer.
struct collector {
	source *fds;
	int nsources;
	pollfd *polls;
	file_table files;
	report lines;
	int dev_fd;
};

// Adds a line formatted as by printf; what does not fit is cut.
template <typename... Args>
void add_line(report *r, const char *format, Args... args)
{
	int n = snprintf(r->text + r->len, r->size - r->len, format, args...);
	if (n > 0)
		r->len += std::min(static_cast<std::size_t>(n), r->size - r->len - 1);
}

void add_line(report *r, const char *text)
{
	add_line(r, "%s", text);
}

void flush_lines(report *r)
{
	const char *p = r->text;
	while (r->len > 0) {
		ssize_t n = write(STDERR_FILENO, p, r->len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		p += n;
		r->len -= static_cast<std::size_t>(n);
	}
	r->len = 0;
}

// Reports a failed system call on the device as perror does.
void report_device_error(const char *what)
{
	const int saved = errno;
	fprintf(stderr, "%s %s: %s\n", what, CHAR_DEV, strerror(saved));
}

std::int64_t now_ns()
{
	struct timespec ts = {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool allocate(collector *c, int nsources)
{
	const auto n = static_cast<std::size_t>(nsources);
	std::size_t slots = 2;
	while (slots < 2 * n)
		slots *= 2;
	const std::size_t report_size = n * SOURCE_REPORT_SIZE + CYCLE_REPORT_SIZE;
	const std::size_t tables =
	    n * sizeof(source) + n * sizeof(pollfd) + slots * sizeof(int);
	auto *block = static_cast<char *>(calloc(1, tables + report_size));
	if (block == nullptr)
		return false;
	c->fds = reinterpret_cast<source *>(block);
	c->nsources = nsources;
	c->polls = reinterpret_cast<pollfd *>(block + n * sizeof(source));
	c->files = {c->fds,
	            reinterpret_cast<int *>(block + n * sizeof(source) +
	                                    n * sizeof(pollfd)),
	            slots};
	c->lines = {block + tables, report_size, 0};
	return true;
}

// Refuses a source whose path names the file of a source set up before it:
// the two would split its messages between them.  A path that cannot be
// looked at is left to the open to report.
bool is_new_file(collector *c, int k)
{
	struct stat st = {};
	if (stat(c->fds[k].path, &st) == -1)
		return true;
	const int j = file_source(&c->files, st.st_dev, st.st_ino);
	if (j != -1) {
		fprintf(stderr, SAME_FILE_LINE, j, k, c->fds[j].path, c->fds[k].path);
		return false;
	}
	enter_file(&c->files, k, st.st_dev, st.st_ino);
	return true;
}

bool open_sources(collector *c, const char *const paths[])
{
	for (int k = 0; k < c->nsources; k++) {
		source *src = &c->fds[k];
		src->path = paths[k];
		src->files = &c->files;
		if (mkfifo(src->path, 0666) == -1 && errno != EEXIST) {
			perror("mkfifo pipe");
			return false;
		}
		if (!is_new_file(c, k))
			return false;
		src->fd = open(src->path, O_RDONLY);
		if (src->fd == -1) {
			perror("open pipe for reading");
			return false;
		}
	}
	return true;
}

bool open_device(int *dev_fd)
{
	*dev_fd = open(CHAR_DEV, O_WRONLY);
	if (*dev_fd == -1) {
		report_device_error("open");
		return false;
	}
	printf("Opened %s for writing.\n", CHAR_DEV);
	return true;
}

// Takes every source's value in turn, waiting on each.  When the cycle was
// held up after some of them, those are read again where newer bytes have
// come in, so that the package carries no value older than one pause.
bool take_values(collector *c, std::span<char, SCRATCH_SIZE> scratch)
{
	for (int k = 0; k < c->nsources; k++) {
		if (read_pipe(&c->fds[k], scratch) < 0)
			return false;
		c->fds[k].taken_ns = now_ns();
	}
	if (c->nsources < 2)
		return true;
	const std::int64_t last = c->fds[c->nsources - 1].taken_ns;
	std::size_t stale = 0;
	while (last - c->fds[stale].taken_ns > CYCLE_PAUSE_NS)
		stale++;
	if (stale == 0)
		return true;
	return read_newer({c->fds, stale}, {c->polls, stale}, scratch);
}

// Appends source k's value, if it has one, and reports what became of its
// messages.
void add_value(package *p, const source *src, int k, report *lines)
{
	if (src->dropped > 0)
		add_line(lines, DROPPED_LINE, k, src->dropped);
	if (src->value_len == 0)
		return;
	const int shown = build_package(p, {src->value.data(), src->value_len}, k);
	if (shown < 0)
		add_line(lines, LEFT_OUT_LINE, k);
	else if (src->cut || static_cast<std::size_t>(shown) < src->value_len)
		add_line(lines, CUT_LINE, k, static_cast<std::size_t>(shown));
}

// Writes the package in one write.  A device whose write failed is closed
// and opened again before the next package; a short write is reported, and
// its rest is not sent as a package of its own.
void send_package(const package *p, int *dev_fd, report *lines)
{
	if (*dev_fd == -1 && !open_device(dev_fd))
		return;
	ssize_t n = write(*dev_fd, p->buffer.data(), p->len);
	if (n < 0) {
		report_device_error("write");
		close(*dev_fd);
		*dev_fd = -1;
	} else if (static_cast<std::size_t>(n) < p->len) {
		add_line(lines, SHORT_WRITE_LINE, CHAR_DEV, static_cast<long>(n),
		         p->len);
	} else {
		printf("Wrote %ld bytes to %s\n", static_cast<long>(n), CHAR_DEV);
	}
}

// Runs the collection cycle until a read fails.
int collect(collector *c)
{
	const std::span<char, SCRATCH_SIZE> scratch(scratch_area);
	std::array<char, PACKAGE_SIZE> buffer;
	package p = {buffer, 0};
	for (;;) {
		if (!take_values(c, scratch)) {
			add_line(&c->lines, READ_FAILED_LINE);
			flush_lines(&c->lines);
			return 1;
		}
		start_package(&p);
		for (int k = 0; k < c->nsources; k++)
			add_value(&p, &c->fds[k], k, &c->lines);
		send_package(&p, &c->dev_fd, &c->lines);
		flush_lines(&c->lines);
		usleep(CYCLE_PAUSE_US);
	}
}

void close_sources(const collector *c)
{
	for (int k = 0; k < c->nsources; k++)
		close(c->fds[k].fd);
}

// Opens each of the standard streams that is closed on "/dev/null", so
// that no FIFO or device opened later takes its number and gets its lines.
// Each open takes the lowest free number, the one just found closed.
bool open_standard_streams()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
			return false;
	return true;
}

} // namespace

int main(int argc, char *argv[])
{
	if (!open_standard_streams()) {
		perror("open /dev/null");
		return 1;
	}
	collector c = {};
	// A program started with no arguments at all has no name either.
	const int nsources = argc > 0 ? argc - 1 : 0;
	if (!allocate(&c, nsources)) {
		perror("calloc fds");
		return 1;
	}
	int status = 1;
	if (open_sources(&c, argv + 1)) {
		if (open_device(&c.dev_fd))
			status = collect(&c);
		else
			close_sources(&c);
	}
	free(c.fds);
	return status;
}
