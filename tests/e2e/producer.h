// The tests' one producer of numbered value messages, and the record it
// keeps of what it wrote: run on a thread of a test, or in a process of its
// own (soak_producer) where a test kills it between two writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace producer {

// A message's bytes, its zero byte or line end included.
inline constexpr std::size_t MESSAGE_BYTES = 112;
inline constexpr std::uint32_t RECORD_CAPACITY = 1U << 16;

// Where the producer is.  A test that stops a producer's process reads the
// record only while it is stopped or gone, and trusts it only outside
// WRITING.
enum producer_state : std::uint32_t {
	OPENING, // waiting for the FIFO and its reader
	IDLE,    // between messages
	WRITING, // about to write, or in write()
	SPLIT,   // the first part of a message written, the rest not yet
	CLOSED,  // ended cleanly when the test asked it to stop
};

struct message_record {
	// CLOCK_REALTIME in nanoseconds before its first write was made, and
	// when its last write returned.
	std::int64_t started_ns;
	std::int64_t returned_ns;
	std::uint32_t seq;
	std::uint8_t len;    // bytes of the message
	std::uint8_t first;  // bytes in its first write: len when written whole
	std::uint8_t writes; // writes that have returned
	std::uint8_t unused;
	char bytes[MESSAGE_BYTES];
};

struct record_header {
	std::uint32_t stop;  // set by the test: end after this message
	std::uint32_t state; // a producer_state
	std::uint32_t count; // messages begun
	std::uint32_t unused;
};

struct record {
	record_header header;
	message_record messages[RECORD_CAPACITY];
};

static_assert(std::is_trivially_copyable_v<record>);

// The bytes of a message that are in the pipe.
inline std::size_t written_bytes(const message_record &m)
{
	if (m.writes == 0)
		return 0;
	return m.writes == 1 ? m.first : m.len;
}

// What the messages look like and how they are written.  Message n is
// prefix, first_seq + n zero-filled to width digits, padding bytes 'p' and
// its end: a zero byte ("zero"), "\n" ("lf"), "\r\n" ("crlf"), or the three
// in turn ("mixed").
struct options {
	char prefix[8];
	int width;
	std::size_t padding;
	const char *ends;
	std::uint32_t first_seq;
	// Each message in two writes, split anywhere inside (between "\r" and
	// "\n" too), half an interval apart.
	bool split;
	// The pause after each message; with jitter, a quarter of it more or
	// less, drawn from seed.
	long interval_us;
	bool jitter;
	std::uint64_t seed;
};

// Whether ends names a kind of message end.
[[nodiscard]] bool valid_ends(const char *ends);

// Whether message n of o fits into a record's message.
[[nodiscard]] bool fits(const options &o, std::uint32_t n);

// Writes message r->header.count of o into fd and records it; random is
// the state the splits and pauses are drawn from (o.seed at first).
// Returns 0, or the errno of a write that failed (EIO for a short one).
[[nodiscard]] int write_message(int fd, const options &o, record *r,
                                std::uint64_t *random);

// The pause after a message, and between the two writes of a split one.
void pause_after(const options &o, const message_record &m,
                 std::uint64_t *random);

// Writes messages with their pauses until the record's stop is set, at
// least one; returns as write_message does.
[[nodiscard]] int produce(int fd, const options &o, record *r);

// The record's fields as the writing thread or process stores them.
[[nodiscard]] std::uint32_t load(const std::uint32_t &field);
[[nodiscard]] std::uint8_t load(const std::uint8_t &field);
void store(std::uint32_t &field, std::uint32_t value);

} // namespace producer
