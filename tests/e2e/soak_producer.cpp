// soak_producer: writes sequence-numbered value messages into a FIFO at a
// given pace, recording each write in a shared file for the soak test.
#include <atomic>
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

#include "soak_record.h"

namespace {

constexpr int OPEN_TRIES = 1000; // 10 s in steps of 10 ms
constexpr long OPEN_STEP_NS = 10'000'000;

struct options {
	const char *record_path;
	const char *fifo;
	int source;
	std::uint32_t first_seq;
	const char *ends; // "zero", "lf", "crlf" or "mixed"
	long interval_us;
	bool split;
	std::uint64_t seed;
};

// The same seed gives the same sequence, and with it the same splits and pauses. The state is a
// sum that wraps at 64 bits, so a seed of 0 works too.
std::uint64_t next_random(std::uint64_t *state)
{
	std::uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
	return z ^ (z >> 31);
}

// The record is shared memory that another process reads. The default sequentially consistent
// order keeps the plain writes made to a message before this store from moving after it.
void store(std::uint32_t &field, std::uint32_t value)
{
	std::atomic_ref<std::uint32_t>(field).store(value);
}

void store(std::uint8_t &field, std::uint8_t value)
{
	std::atomic_ref<std::uint8_t>(field).store(value);
}

std::int64_t now_ns()
{
	struct timespec t = {};
	clock_gettime(CLOCK_REALTIME, &t);
	return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void pause_us(long us)
{
	struct timespec t = {us / 1'000'000, (us % 1'000'000) * 1000};
	int r = 0;
	do
		r = nanosleep(&t, &t);
	while (r == -1 && errno == EINTR);
}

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

bool parse_options(int argc, char *argv[], options *o)
{
	if (argc != 9)
		return false;
	long long source = 0;
	long long first = 0;
	long long interval = 0;
	long long split = 0;
	long long seed = 0;
	o->record_path = argv[1];
	o->fifo = argv[2];
	o->ends = argv[5];
	if (!parse_number(argv[3], 0, 9, &source) ||
	    !parse_number(argv[4], 0, 9'999'999, &first) ||
	    !parse_number(argv[6], 0, 10'000'000, &interval) ||
	    !parse_number(argv[7], 0, 1, &split) ||
	    !parse_number(argv[8], 0, INT64_MAX, &seed))
		return false;
	o->source = static_cast<int>(source);
	o->first_seq = static_cast<std::uint32_t>(first);
	o->interval_us = static_cast<long>(interval);
	o->split = split != 0;
	o->seed = static_cast<std::uint64_t>(seed);
	return strcmp(o->ends, "zero") == 0 || strcmp(o->ends, "lf") == 0 ||
	       strcmp(o->ends, "crlf") == 0 || strcmp(o->ends, "mixed") == 0;
}

// Made under another name and renamed into place once it has its size, so
// that the test never finds a record shorter than its header.
soak::record *map_record(const char *path)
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
	// The grown file reads as zeros, so a fresh record has stop 0, count 0 and state OPENING, the
	// first producer_state.
	if (ftruncate(fd, sizeof(soak::record)) == 0)
		p = mmap(nullptr, sizeof(soak::record), PROT_READ | PROT_WRITE,
		         MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		perror("soak_producer: mapping the record");
	close(fd);
	if (p != MAP_FAILED && rename(made, path) == -1) {
		perror("soak_producer: publishing the record");
		return nullptr;
	}
	return p == MAP_FAILED ? nullptr : static_cast<soak::record *>(p);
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

const char *line_end(const options &o, std::uint32_t n)
{
	static const char *const ends[] = {"\0", "\n", "\r\n"};
	if (strcmp(o.ends, "zero") == 0)
		return ends[0];
	if (strcmp(o.ends, "lf") == 0)
		return ends[1];
	if (strcmp(o.ends, "crlf") == 0)
		return ends[2];
	return ends[n % 3];
}

void compose(const options &o, std::uint32_t n, std::uint64_t *random,
             soak::message_record *m)
{
	m->seq = o.first_seq + n;
	int text = snprintf(m->bytes, sizeof m->bytes, "S%dN%07u", o.source,
	                    static_cast<unsigned>(m->seq));
	const char *end = line_end(o, n);
	std::size_t end_len = end[0] == '\0' ? 1 : strlen(end);
	memcpy(m->bytes + text, end, end_len);
	m->len =
	    static_cast<std::uint8_t>(static_cast<std::size_t>(text) + end_len);
	// A split falls anywhere inside, between "\r" and "\n" too.
	m->first = m->len;
	// first runs from 1 to len - 1, so neither part is empty: with "\r\n" len is 12, and a first
	// of 11 parts the two.
	if (o.split)
		m->first =
		    static_cast<std::uint8_t>(1 + next_random(random) % (m->len - 1U));
	m->writes = 0;
	m->returned_ns = 0;
}

bool write_part(int fd, const char *bytes, std::size_t len, soak::record *r,
                soak::message_record *m, bool last)
{
	// Set before the call, so a producer killed in write() is found in WRITING, where writes may
	// lag behind the pipe. A failed or short write leaves this state too.
	store(r->header.state, soak::WRITING);
	ssize_t n = write(fd, bytes, len);
	if (n != static_cast<ssize_t>(len)) {
		perror("soak_producer: write");
		return false;
	}
	if (last)
		m->returned_ns = now_ns();
	// Raised only after the bytes are in the pipe and the time is noted, so a message whose writes
	// are all counted has its returned_ns.
	store(m->writes, static_cast<std::uint8_t>(m->writes + 1));
	store(r->header.state, last ? soak::IDLE : soak::SPLIT);
	return true;
}

// Waits about interval / 2, a quarter of it more or less.
void half_pause(const options &o, std::uint64_t *random)
{
	// For an interval of 1000000 half is 500000 and spread 250000, so the pause is 250000 to
	// 749999. Below 4 the spread is 0 and the jitter is skipped, as a remainder by 0 is undefined.
	long half = o.interval_us / 2;
	long spread = half / 2;
	long jitter =
	    spread > 0 ? static_cast<long>(next_random(random) %
	                                   static_cast<std::uint64_t>(2 * spread))
	               : 0;
	pause_us(half - spread + jitter);
}

int produce(const options &o, soak::record *r)
{
	store(r->header.state, soak::OPENING);
	int fd = open_fifo(o.fifo);
	if (fd == -1) {
		perror("soak_producer: open FIFO");
		return 1;
	}
	std::uint64_t random = o.seed;
	std::uint32_t n = 0;
	store(r->header.state, soak::IDLE);
	// The stop flag is looked at only after a whole message and its pauses, so a clean run writes
	// at least one message and does not end inside one.
	do {
		if (n == soak::RECORD_CAPACITY) {
			fputs("soak_producer: record full\n", stderr);
			return 3;
		}
		soak::message_record *m = &r->messages[n];
		compose(o, n, &random, m);
		// The message is complete in the record before it is counted and before its first byte is
		// written, so a kill at any later point leaves a counted message readable.
		store(r->header.count, ++n);
		if (m->first < m->len) {
			if (!write_part(fd, m->bytes, m->first, r, m, false))
				return 1;
			half_pause(o, &random);
			if (!write_part(fd, m->bytes + m->first,
			                static_cast<std::size_t>(m->len - m->first), r, m,
			                true))
				return 1;
		} else if (!write_part(fd, m->bytes, m->len, r, m, true)) {
			return 1;
		}
		half_pause(o, &random);
		// A split message has already waited about half an interval between its parts; a whole one
		// waits the second half here, so both take about one interval.
		if (m->first == m->len)
			half_pause(o, &random);
	} while (std::atomic_ref<std::uint32_t>(r->header.stop).load() == 0);
	// Closed first, so that CLOSED means the producer's end of the FIFO is already gone.
	close(fd);
	store(r->header.state, soak::CLOSED);
	return 0;
}

} // namespace

int main(int argc, char *argv[])
{
	options o = {};
	if (!parse_options(argc, argv, &o)) {
		fputs("usage: soak_producer RECORD FIFO SOURCE FIRST_SEQ "
		      "zero|lf|crlf|mixed INTERVAL_US SPLIT(0|1) SEED\n",
		      stderr);
		return 2;
	}
	soak::record *r = map_record(o.record_path);
	if (r == nullptr)
		return 1;
	return produce(o, r);
}
