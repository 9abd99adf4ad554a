// The record a soak producer keeps of what it writes, in a file the soak test
// reads: each message's bytes, how many of its writes returned and when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace soak {

// A message's bytes, its zero byte or line end included.
inline constexpr std::size_t MESSAGE_BYTES = 22;
inline constexpr std::uint32_t RECORD_CAPACITY = 1U << 16;

// Where the producer is.  The test reads the record only while the producer
// is stopped or gone, and trusts it only outside WRITING.
enum producer_state : std::uint32_t {
	OPENING, // waiting for the FIFO and its reader
	IDLE,    // between messages
	WRITING, // about to write, or in write()
	SPLIT,   // the first part of a message written, the rest not yet
	CLOSED,  // ended cleanly when the test asked it to stop
};

struct message_record {
	// CLOCK_REALTIME in nanoseconds when the message's last write returned.
	std::int64_t returned_ns;
	std::uint32_t seq;
	std::uint8_t len;    // bytes of the message
	std::uint8_t first;  // bytes in its first write: len when written whole
	std::uint8_t writes; // writes that have returned
	std::uint8_t unused;
	char bytes[MESSAGE_BYTES];
};

struct record_header {
	std::uint32_t stop;  // set by the test: close and end after this message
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

} // namespace soak
