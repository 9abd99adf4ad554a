// The test's own ends of the programs' FIFOs, opened and read with deadlines.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "child.h"

namespace e2e {

// What both ends share: the descriptor, closed with the end, and an open
// that waits for the path to appear (and, for the write end, for a reader).
class fifo_end {
public:
	fifo_end() = default;
	~fifo_end();
	fifo_end(const fifo_end &) = delete;
	fifo_end &operator=(const fifo_end &) = delete;

	void close();

protected:
	// Opens path with flags (O_NONBLOCK among them) within timeout; fails
	// early when peer, the program at the other end, has ended.
	testing::AssertionResult open_with_deadline(const std::string &path,
	                                            int flags, child *peer,
	                                            steady_clock::duration timeout);

	int fd_ = -1;
};

// The write end: what a producer does, byte for byte.
class fifo_writer : public fifo_end {
public:
	// Waits for path and for reader to open it, failing when reader ends.
	// Writes block unless nonblocking.
	testing::AssertionResult open(const std::string &path, child &reader,
	                              steady_clock::duration timeout = 10s,
	                              bool nonblocking = false);
	// One write() of all of bytes.
	testing::AssertionResult put(const std::string &bytes);
	// How many bytes written are still in the FIFO, not yet read; -1 when
	// that cannot be told.
	int unread() const;

	int fd() const { return fd_; }
};

// The read end: what the collector would see.
class fifo_reader : public fifo_end {
public:
	// Waits for path to appear; the open itself does not wait for a writer.
	testing::AssertionResult open(const std::string &path,
	                              steady_clock::duration timeout = 10s);
	// Reads what arrives within timeout (at least one byte unless none came).
	std::string read_some(steady_clock::duration timeout);
};

} // namespace e2e
