// soak_producer: the tests' producer in a process of its own, writing source
// k's numbered messages into a FIFO and recording each write in a shared
// file, so that the soak can kill it between two writes.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "producer.h"

namespace {

constexpr int OPEN_TRIES = 1000; // 10 s in steps of 10 ms
constexpr long OPEN_STEP_NS = 10'000'000;

bool parse_number(const char *text, long long min, long long max,
                  long long *out)
{
	char *end = nullptr;
	errno = 0;
	long long n = strtoll(text, &end, 10);
	// Takes nothing but a whole number in range: an empty text leaves end at its start, "12x"
	// leaves it at the x, and overflow sets errno, which is why that was cleared.
	if (errno != 0 || end == text || *end != '\0' || n < min || n > max)
		return false;
	*out = n;
	return true;
}

// RECORD FIFO SOURCE FIRST_SEQ ENDS INTERVAL_US SPLIT SEED: source k's
// messages are "S<k>N" and a seven-digit number, paced with jitter.
bool parse_options(int argc, char *argv[], const char **record_path,
                   const char **fifo, producer::options *o)
{
	if (argc != 9)
		return false;
	long long source = 0;
	long long first = 0;
	long long interval = 0;
	long long split = 0;
	long long seed = 0;
	*record_path = argv[1];
	*fifo = argv[2];
	o->ends = argv[5];
	if (!parse_number(argv[3], 0, 9, &source) ||
	    !parse_number(argv[4], 0, 9'999'999, &first) ||
	    !parse_number(argv[6], 0, 10'000'000, &interval) ||
	    !parse_number(argv[7], 0, 1, &split) ||
	    !parse_number(argv[8], 0, INT64_MAX, &seed))
		return false;
	snprintf(o->prefix, sizeof o->prefix, "S%dN", static_cast<int>(source));
	o->width = 7;
	o->padding = 0;
	o->first_seq = static_cast<std::uint32_t>(first);
	o->split = split != 0;
	o->interval_us = static_cast<long>(interval);
	o->jitter = true;
	o->seed = static_cast<std::uint64_t>(seed);
	return producer::valid_ends(o->ends);
}

// Made under another name and renamed into place once it has its size, so
// that the test never finds a record shorter than its header.
producer::record *map_record(const char *path)
{
	char made[PATH_MAX];
	if (snprintf(made, sizeof made, "%s.new", path) >= PATH_MAX) {
		fputs("soak_producer: record path too long\n", stderr);
		return nullptr;
	}
	int fd = open(made, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd == -1) {
		perror("soak_producer: record");
		return nullptr;
	}
	void *p = MAP_FAILED;
	if (ftruncate(fd, sizeof(producer::record)) == 0)
		p = mmap(nullptr, sizeof(producer::record), PROT_READ | PROT_WRITE,
		         MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		perror("soak_producer: mapping the record");
	close(fd);
	if (p != MAP_FAILED && rename(made, path) == -1) {
		perror("soak_producer: publishing the record");
		return nullptr;
	}
	return p == MAP_FAILED ? nullptr : static_cast<producer::record *>(p);
}

// Opens the FIFO for writing once the collector has made it.
int open_fifo(const char *path)
{
	for (int i = 0; i < OPEN_TRIES; i++) {
		int fd = open(path, O_WRONLY | O_CLOEXEC);
		// Only a missing FIFO is worth another try. The open itself blocks until there is a
		// reader, and the number of tries does not bound that wait.
		if (fd != -1 || errno != ENOENT)
			return fd;
		struct timespec t = {0, OPEN_STEP_NS};
		nanosleep(&t, nullptr);
	}
	return -1;
}

// Writes until the test sets the record's stop, then closes; 1 when a
// write fails, 3 when the record is full.
int run(const char *fifo, const producer::options &o, producer::record *r)
{
	producer::store(r->header.state, producer::OPENING);
	int fd = open_fifo(fifo);
	if (fd == -1) {
		perror("soak_producer: open FIFO");
		return 1;
	}
	producer::store(r->header.state, producer::IDLE);
	const int failed = producer::produce(fd, o, r);
	if (failed == ENOBUFS) {
		fputs("soak_producer: record full\n", stderr);
		return 3;
	}
	if (failed != 0) {
		errno = failed;
		perror("soak_producer: write");
		return 1;
	}
	close(fd);
	producer::store(r->header.state, producer::CLOSED);
	return 0;
}

} // namespace

int main(int argc, char *argv[])
{
	const char *record_path = nullptr;
	const char *fifo = nullptr;
	producer::options o = {};
	if (!parse_options(argc, argv, &record_path, &fifo, &o)) {
		fputs("usage: soak_producer RECORD FIFO SOURCE FIRST_SEQ "
		      "zero|lf|crlf|mixed INTERVAL_US SPLIT(0|1) SEED\n",
		      stderr);
		return 2;
	}
	producer::record *r = map_record(record_path);
	if (r == nullptr)
		return 1;
	return run(fifo, o, r);
}
