// Source FIFOs: framing value messages out of the bytes read, and reopening
// a FIFO whose writer has gone.
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr std::size_t VALUE_SIZE = 128;

// Bytes read from one source and not yet used as a value.  Big enough for a
// message of VALUE_SIZE - 1 bytes with its "\r\n" and one more read.
struct pending {
	char bytes[2 * VALUE_SIZE];
	std::size_t len;
	bool discarding; // inside the rest of an overlong message
};

// Moves the oldest complete message held in p into value (a buffer of
// value_size bytes, value_size - 1 at most of them text) and returns its
// length; returns 0 when p holds no complete message.  A message ends at a
// zero byte or at "\n" (a "\r" before it belongs to the line end); empty
// messages are skipped, and an overlong one gives its first value_size - 1
// bytes while the rest of it, up to its end, is dropped.
std::size_t take_message(pending *p, char *value, std::size_t value_size);

// Moves what p holds after its last message end into value, as
// take_message does, and empties p.  Used when the writer has closed.
std::size_t take_rest(pending *p, char *value, std::size_t value_size);

// Delivers the source's next value into buf (len bytes, zero-filled first;
// values are at most VALUE_SIZE - 1 bytes whatever len is).
// Returns the value's length when there is one; 0 when the writer closed
// with no value left, after the FIFO at path has been reopened into *slot
// (or *slot set to -1 when the reopen failed); -1 when the read failed.
ssize_t read_pipe(int *slot, pending *p, char *buf, std::size_t len,
                  const char *path);
