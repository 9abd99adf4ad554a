// Sources: one record per FIFO the collector reads, framing value messages
// out of what a read drains, and reopening a FIFO whose writer has gone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <poll.h>
#include <sys/types.h>

// A value is at most MAX_VALUE bytes of text and its terminating zero.
inline constexpr std::size_t MAX_VALUE = 127;
inline constexpr std::size_t VALUE_SIZE = MAX_VALUE + 1;
// One read takes at most this much: the default capacity of a pipe.
inline constexpr std::size_t DRAIN_SIZE = std::size_t{64} * 1024;
// What a source holds between reads: an unfinished message that may still
// turn out to be a whole value.
inline constexpr std::size_t HELD_SIZE = MAX_VALUE;
// The read area, with room before it for the held bytes to join it.
inline constexpr std::size_t SCRATCH_SIZE = HELD_SIZE + DRAIN_SIZE;

// A reopen that finds another source's file refuses it with this line, as
// the start-up does.
inline constexpr char SAME_FILE_LINE[] =
    "Sources %d and %d are the same file: '%s' and '%s'\n";

struct source;

// The files the sources read, so that no file is read by two of them: an
// open-addressing table of the sources' indices by device and inode.
struct file_table {
	source *sources;
	int *slots;       // a source's index + 1; 0 for a free slot
	std::size_t size; // a power of two, at least twice the sources
};

struct source {
	int fd;
	const char *path;
	file_table *files; // the table its file is in; none for a lone source
	bool filed;        // its file, dev and ino, is in the table
	dev_t dev;
	ino_t ino;
	bool reopen_due; // the writer has gone; reopen before the next read
	bool reopened;   // reopened in this cycle's read, which gave no value
	bool cutting;    // inside the cut-off rest of an overlong message
	std::size_t held_len;
	std::array<char, HELD_SIZE> held;
	// This cycle's value and what became of the messages before it.
	std::size_t value_len;
	int dropped; // older complete messages passed over this cycle
	bool cut;    // the value is an overlong message's first MAX_VALUE bytes
	std::int64_t taken_ns; // when the value was taken, on CLOCK_MONOTONIC
	std::array<char, VALUE_SIZE> value;
};

// What one read gave: the newest complete message (empty when there is
// none, at most MAX_VALUE bytes), how many complete messages it ended, and
// whether the newest was cut.
struct framed {
	std::string_view newest;
	int count;
	bool cut;
};

// Frames the source's held bytes followed by the got bytes that a read put
// at the start of scratch's read area (scratch[HELD_SIZE...]).  A message
// ends at a zero byte, at "\n" and at "\r" (so "\r\n" ends a message and
// an empty one); empty messages are skipped; an overlong one counts, cut to
// its first MAX_VALUE bytes, and its cut-off rest, up to its end and across
// reads, is skipped.  What follows the last message end is held again.
// newest points into scratch and stays valid until the next read.
framed take_newest(source *src, std::span<char, SCRATCH_SIZE> scratch,
                   std::size_t got);

// Gives what the source held when its writer closed, and empties it.
std::string_view take_tail(source *src);

// The index of the source whose file is dev and ino, or -1.
[[nodiscard]] int file_source(const file_table *t, dev_t dev, ino_t ino);
// Enters source k's file as dev and ino, in place of the one it had.
void enter_file(file_table *t, int k, dev_t dev, ino_t ino);

// Takes the source's value for this cycle into src->value: the newest
// complete message a read drained, reading again while there is none, and
// counts the older ones in src->dropped.  Inside the cut-off rest of an
// overlong message, though, a read that brings bytes ends the turn, with the
// value its framing made or none, so that a writer that never ends a
// message holds up no cycle.  A FIFO whose writer has gone is reported at
// once; when it held an unfinished message, that is the value and the FIFO
// is reopened at the next call, so that the value is sent before the
// collector waits for a new writer; otherwise it is reopened now.  A reopen
// that opens another source's file (a link put in the FIFO's place) refuses
// it, as a failed reopen.  Returns the value's length when there is one; 0
// when there is none (the overlong message's rest goes on, the FIFO has been
// reopened into src->fd, or -1 put there when the reopen failed); -1 when
// the read failed.
ssize_t read_pipe(source *src, std::span<char, SCRATCH_SIZE> scratch);

// Reads once more, without waiting, each of the sources whose FIFO holds
// new bytes (one poll over them, polls[k] for sources[k]), so that their
// values are the newest again after the cycle was held up elsewhere; a
// newer complete message replaces the value, which then counts as dropped.
// That includes a source whose writer left an unfinished message as its
// value, when a new writer has written since: the old end sees its bytes.
// Those reopened in this cycle (which give no value in it) are left for
// their next read_pipe.  Returns false when a read failed.
[[nodiscard]] bool read_newer(std::span<source> sources,
                              std::span<pollfd> polls,
                              std::span<char, SCRATCH_SIZE> scratch);
