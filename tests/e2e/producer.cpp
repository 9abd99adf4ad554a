// The tests' producer: numbered messages composed, written (whole or in two
// parts) and recorded, with the pauses between them.
#include "producer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace producer {

namespace {

// SplitMix64: the state moves on by a fixed step and the result is a mix of it, so the same seed
// repeats the same splits and pauses.
std::uint64_t next_random(std::uint64_t *state)
{
	std::uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
	return z ^ (z >> 31);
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
	// tv_nsec must stay below one second: 1,500,000 us becomes 1 s and 500,000,000 ns.
	struct timespec t = {us / 1'000'000, (us % 1'000'000) * 1000};
	int r = 0;
	// nanosleep leaves the unslept time in t, so a signal does not shorten the pause.
	do
		r = nanosleep(&t, &t);
	while (r == -1 && errno == EINTR);
}

// The end of message n: "" stands for the zero byte.
const char *line_end(const options &o, std::uint32_t n)
{
	static const char *const ends[] = {"", "\n", "\r\n"};
	if (strcmp(o.ends, "zero") == 0)
		return ends[0];
	if (strcmp(o.ends, "lf") == 0)
		return ends[1];
	if (strcmp(o.ends, "crlf") == 0)
		return ends[2];
	// Any other name takes the ends in turn: message 0 a zero byte, 1 "\n", 2 "\r\n", 3 a zero
	// byte again.
	return ends[n % 3];
}

std::size_t end_length(const char *end)
{
	return end[0] == '\0' ? 1 : strlen(end);
}

std::size_t text_length(const options &o, std::uint32_t n)
{
	char number[16];
	// The width is a minimum, so the digits are counted by formatting: width 3 gives "007" but
	// also "1000".
	const int digits = snprintf(number, sizeof number, "%0*u", o.width,
	                            static_cast<unsigned>(o.first_seq + n));
	return strlen(o.prefix) + static_cast<std::size_t>(digits) + o.padding;
}

void compose(const options &o, std::uint32_t n, std::uint64_t *random,
             message_record *m)
{
	m->seq = o.first_seq + n;
	int text = snprintf(m->bytes, sizeof m->bytes, "%s%0*u", o.prefix, o.width,
	                    static_cast<unsigned>(m->seq));
	auto len = static_cast<std::size_t>(text);
	// The padding overwrites snprintf's zero byte, so the end must be copied in after it. The
	// caller has checked fits(), which keeps all of this inside bytes.
	memset(m->bytes + len, 'p', o.padding);
	len += o.padding;
	const char *end = line_end(o, n);
	memcpy(m->bytes + len, end, end_length(end));
	m->len = static_cast<std::uint8_t>(len + end_length(end));
	m->first = m->len;
	// Both parts get at least one byte: a len of 10 gives a first part of 1 to 9. At least one
	// digit and an end make len 2 or more, so the divisor is never 0.
	if (o.split)
		m->first =
		    static_cast<std::uint8_t>(1 + next_random(random) % (m->len - 1U));
	m->writes = 0;
	m->started_ns = 0;
	m->returned_ns = 0;
}

int write_part(int fd, const char *bytes, std::size_t len, record *r,
               message_record *m, bool last)
{
	store(r->header.state, WRITING);
	if (m->writes == 0)
		m->started_ns = now_ns();
	const ssize_t n = write(fd, bytes, len);
	if (n != static_cast<ssize_t>(len))
		return n < 0 ? errno : EIO;
	if (last)
		m->returned_ns = now_ns();
	// The times and the count of writes are stored before the state leaves WRITING, so whoever
	// sees IDLE or SPLIT finds them up to date. A failed write returns earlier and leaves the
	// state at WRITING.
	store(m->writes, static_cast<std::uint8_t>(m->writes + 1));
	store(r->header.state, last ? IDLE : SPLIT);
	return 0;
}

// Waits about interval / 2; with jitter, a quarter of it more or less.
void half_pause(const options &o, std::uint64_t *random)
{
	const long half = o.interval_us / 2;
	const long spread = o.jitter ? half / 2 : 0;
	// An interval of 1000 with jitter gives half 500 and spread 250, so a pause of 250 to 749 us.
	// A spread of 0 draws nothing, which also avoids a modulo by 0.
	const long jitter =
	    spread > 0 ? static_cast<long>(next_random(random) %
	                                   static_cast<std::uint64_t>(2 * spread))
	               : 0;
	pause_us(half - spread + jitter);
}

} // namespace

std::uint32_t load(const std::uint32_t &field)
{
	return std::atomic_ref<const std::uint32_t>(field).load();
}

std::uint8_t load(const std::uint8_t &field)
{
	return std::atomic_ref<const std::uint8_t>(field).load();
}

void store(std::uint32_t &field, std::uint32_t value)
{
	std::atomic_ref<std::uint32_t>(field).store(value);
}

bool valid_ends(const char *ends)
{
	return strcmp(ends, "zero") == 0 || strcmp(ends, "lf") == 0 ||
	       strcmp(ends, "crlf") == 0 || strcmp(ends, "mixed") == 0;
}

bool fits(const options &o, std::uint32_t n)
{
	return text_length(o, n) + end_length(line_end(o, n)) <= MESSAGE_BYTES;
}

int write_message(int fd, const options &o, record *r, std::uint64_t *random)
{
	const std::uint32_t n = load(r->header.count);
	if (n == RECORD_CAPACITY || !fits(o, n))
		return ENOBUFS;
	message_record *m = &r->messages[n];
	compose(o, n, random, m);
	// Counted once composed but before its write, so a message whose write fails stays in the
	// record.
	store(r->header.count, n + 1);
	if (m->first == m->len)
		return write_part(fd, m->bytes, m->len, r, m, true);
	if (const int failed = write_part(fd, m->bytes, m->first, r, m, false))
		return failed;
	half_pause(o, random);
	return write_part(fd, m->bytes + m->first,
	                  static_cast<std::size_t>(m->len - m->first), r, m, true);
}

void pause_after(const options &o, const message_record &m,
                 std::uint64_t *random)
{
	half_pause(o, random);
	// A split message has already spent its other half pause between its two writes, so both kinds
	// take about one interval.
	if (m.first == m.len)
		half_pause(o, random);
}

int produce(int fd, const options &o, record *r)
{
	std::uint64_t random = o.seed;
	do {
		if (const int failed = write_message(fd, o, r, &random))
			return failed;
		pause_after(o, r->messages[load(r->header.count) - 1], &random);
	} while (load(r->header.stop) == 0);
	return 0;
}

} // namespace producer
