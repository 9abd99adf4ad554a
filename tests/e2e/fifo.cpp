// FIFO ends for the tests: opens that wait with a deadline, whole writes and
// reads that give up in time.
#include "fifo.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "sandbox_mounts.h"

namespace e2e {

fifo_end::~fifo_end()
{
	close();
}

void fifo_end::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

testing::AssertionResult
fifo_end::open_with_deadline(const std::string &path, int flags, child *peer,
                             steady_clock::duration timeout)
{
	close();
	auto deadline = steady_clock::now() + timeout;
	for (;;) {
		fd_ = ::open(path.c_str(), flags | O_CLOEXEC);
		if (fd_ >= 0)
			return testing::AssertionSuccess();
		// No such path yet, or (for the write end) no reader yet.
		if (errno != ENOENT && errno != ENXIO)
			return testing::AssertionFailure() << errno_text("open " + path);
		if (peer != nullptr && !peer->running())
			return testing::AssertionFailure()
			       << peer->name() << " ended before it opened " << path;
		if (steady_clock::now() >= deadline)
			return testing::AssertionFailure()
			       << path
			       << (errno == ENXIO ? " had no reader" : " did not appear")
			       << " in time";
		if (peer != nullptr)
			peer->pump();
		std::this_thread::sleep_for(5ms);
	}
}

testing::AssertionResult fifo_writer::open(const std::string &path,
                                           child &reader,
                                           steady_clock::duration timeout,
                                           bool nonblocking)
{
	testing::AssertionResult opened =
	    open_with_deadline(path, O_WRONLY | O_NONBLOCK, &reader, timeout);
	if (opened && !nonblocking)
		fcntl(fd_, F_SETFL, 0);
	return opened;
}

testing::AssertionResult fifo_writer::put(const std::string &bytes)
{
	if (::write(fd_, bytes.data(), bytes.size()) !=
	    static_cast<ssize_t>(bytes.size()))
		return testing::AssertionFailure() << errno_text("write to FIFO");
	return testing::AssertionSuccess();
}

int fifo_writer::unread() const
{
	// The two ends of a FIFO share one buffer, whose fill either end can
	// ask for.
	int n = -1;
	if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) == -1)
		return -1;
	return n;
}

testing::AssertionResult fifo_reader::open(const std::string &path,
                                           steady_clock::duration timeout)
{
	return open_with_deadline(path, O_RDONLY | O_NONBLOCK, nullptr, timeout);
}

std::string fifo_reader::read_some(steady_clock::duration timeout)
{
	std::string got;
	auto deadline = steady_clock::now() + timeout;
	while (got.empty() && steady_clock::now() < deadline) {
		struct pollfd p = {fd_, POLLIN, 0};
		poll(&p, 1, 10);
		char buf[4096];
		ssize_t n = ::read(fd_, buf, sizeof buf);
		if (n > 0)
			got.append(buf, static_cast<std::size_t>(n));
		else
			std::this_thread::sleep_for(5ms); // no data, or no writer now
	}
	return got;
}

} // namespace e2e
