// package_sender: collects each source FIFO's newest value every cycle and
// writes them as one package to the packet receiver device.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package.h"
#include "source.h"

namespace {

constexpr const char *CHAR_DEV = "/dev/packet_receiver";
constexpr useconds_t CYCLE_PAUSE_US = 200000;

// Room for the report lines of one source in one cycle, and for those of
// the cycle as a whole.
constexpr std::size_t INT_TEXT = sizeof "-2147483648" - 1;
constexpr std::size_t SOURCE_REPORT_SIZE =
    sizeof "Source : dropped  older values\n" - 1 + 2 * INT_TEXT +
    sizeof "Package full: value of source  left out\n" - 1 + INT_TEXT;
constexpr std::size_t CYCLE_REPORT_SIZE =
    sizeof "Short write to /dev/packet_receiver:  of  bytes\n" +
    2 * sizeof "18446744073709551615" + sizeof "Error reading from pipe\n";

// The cycle's report lines, written to standard error at once.
struct report {
	char *text;
	std::size_t size;
	std::size_t len;
};

// Everything the collector holds, from one allocation: the source table,
// the read area the sources share and the report buffer.
struct collector {
	source *fds;
	int nsources;
	char *scratch; // SCRATCH_SIZE bytes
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

bool allocate(collector *c, int nsources)
{
	const auto n = static_cast<std::size_t>(nsources);
	const std::size_t report_size = n * SOURCE_REPORT_SIZE + CYCLE_REPORT_SIZE;
	auto *block = static_cast<char *>(
	    calloc(1, n * sizeof(source) + SCRATCH_SIZE + report_size));
	if (block == nullptr)
		return false;
	c->fds = reinterpret_cast<source *>(block);
	c->nsources = nsources;
	c->scratch = block + n * sizeof(source);
	c->lines = {c->scratch + SCRATCH_SIZE, report_size, 0};
	return true;
}

bool open_sources(collector *c, const char *const paths[])
{
	for (int k = 0; k < c->nsources; k++) {
		source *src = &c->fds[k];
		src->path = paths[k];
		if (mkfifo(src->path, 0666) == -1 && errno != EEXIST) {
			perror("mkfifo pipe");
			return false;
		}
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
		perror("open /dev/packet_receiver");
		return false;
	}
	printf("Opened %s for writing.\n", CHAR_DEV);
	return true;
}

// Writes the package in one write.  A device whose write failed is closed
// and opened again before the next package; a short write is reported, and
// its rest is not sent as a package of its own.
void send_package(const char *package, int *dev_fd, report *lines)
{
	if (*dev_fd == -1 && !open_device(dev_fd))
		return;
	const std::size_t len = strlen(package);
	ssize_t n = write(*dev_fd, package, len);
	if (n < 0) {
		perror("write /dev/packet_receiver");
		close(*dev_fd);
		*dev_fd = -1;
	} else if (static_cast<std::size_t>(n) < len) {
		add_line(lines,
		         "Short write to /dev/packet_receiver: %ld of %zu bytes\n",
		         static_cast<long>(n), len);
	} else {
		printf("Wrote %ld bytes to %s\n", static_cast<long>(n), CHAR_DEV);
	}
}

// Runs the collection cycle until a read fails.
int collect(collector *c)
{
	const std::span<char, SCRATCH_SIZE> scratch(c->scratch, SCRATCH_SIZE);
	std::array<char, VALUE_SIZE> value;
	std::array<char, PACKAGE_SIZE> package;
	for (;;) {
		memcpy(package.data(), SENDER_FIELD.data(), SENDER_FIELD.size());
		package[SENDER_FIELD.size()] = '\0';
		for (int k = 0; k < c->nsources; k++) {
			int dropped = 0;
			ssize_t n = read_pipe(&c->fds[k], scratch, value, &dropped);
			if (n < 0) {
				add_line(&c->lines, "Error reading from pipe\n");
				flush_lines(&c->lines);
				return 1;
			}
			if (dropped > 0)
				add_line(&c->lines, "Source %d: dropped %d older values\n", k,
				         dropped);
			if (n > 0 &&
			    !build_package(package,
			                   {value.data(), static_cast<std::size_t>(n)}, k))
				add_line(&c->lines,
				         "Package full: value of source %d left out\n", k);
		}
		send_package(package.data(), &c->dev_fd, &c->lines);
		flush_lines(&c->lines);
		usleep(CYCLE_PAUSE_US);
	}
}

void close_sources(const collector *c)
{
	for (int k = 0; k < c->nsources; k++)
		close(c->fds[k].fd);
}

} // namespace

int main(int argc, char *argv[])
{
	collector c = {};
	if (!allocate(&c, argc - 1)) {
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
