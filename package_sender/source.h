// Source FIFOs: one record per source, framing value messages out of what a
// read drains, and reopening a FIFO whose writer has gone.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include <sys/types.h>

// A value is at most VALUE_SIZE - 1 bytes of text and its terminating zero.
inline constexpr std::size_t VALUE_SIZE = 128;
inline constexpr std::size_t MAX_VALUE = VALUE_SIZE - 1;
// One read takes at most this much: the default capacity of a pipe.
inline constexpr std::size_t DRAIN_SIZE = std::size_t{64} * 1024;
// What a source holds between reads: an unfinished message that may still
// turn out to be a whole value, its line end's "\r" included.
inline constexpr std::size_t HELD_SIZE = MAX_VALUE + 1;
// The read area, with room before it for the held bytes to join it.
inline constexpr std::size_t SCRATCH_SIZE = HELD_SIZE + DRAIN_SIZE;

struct source {
	int fd;
	const char *path;
	std::array<char, HELD_SIZE> held;
	std::size_t held_len;
	bool discarding; // inside the rest of an overlong message
};

// What one read gave: the newest complete message (empty when there is
// none, at most MAX_VALUE bytes) and how many complete messages it ended.
struct framed {
	std::string_view newest;
	int count;
};

// Frames the source's held bytes followed by the got bytes that a read put
// at the start of scratch's read area (scratch[HELD_SIZE...]).  A message
// ends at a zero byte or at "\n" (a "\r" before it belongs to the line
// end); empty messages are skipped; an overlong one counts with its first
// MAX_VALUE bytes, and the rest of it, up to its end and across reads, is
// dropped.  What follows the last message end is held again.  newest points
// into scratch and stays valid until the next read.
framed take_newest(source *src, std::span<char, SCRATCH_SIZE> scratch,
                   std::size_t got);

// Gives what the source held when its writer closed, and empties it.
std::string_view take_tail(source *src);

// Delivers the source's value for this cycle into value: the newest complete
// message a read drained, reading again while there is none; *dropped is
// set to the number of older complete messages passed over.
// Returns the value's length when there is one; 0 when the writer closed
// with nothing left, after the FIFO has been reopened into src->fd (or -1
// put there when the reopen failed); -1 when the read failed.
ssize_t read_pipe(source *src, std::span<char, SCRATCH_SIZE> scratch,
                  std::span<char, VALUE_SIZE> value, int *dropped);
