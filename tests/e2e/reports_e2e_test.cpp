// package_sender's reports over time, run for real: the lines of a wait,
// the status the service manager is told, and the end by a stop signal
// with what was counted written first.
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace e2e {
namespace {

using namespace std::string_literals;

// A service manager's notification socket, as the collector finds it in
// $NOTIFY_SOCKET: a datagram socket at a path or an abstract address.
class notify_socket {
public:
	// address is a path, or "@name" for an abstract one.
	explicit notify_socket(std::string address) : address_(std::move(address))
	{
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		memcpy(addr.sun_path, address_.data(), address_.size());
		if (address_[0] == '@')
			addr.sun_path[0] = '\0';
		const auto len = static_cast<socklen_t>(
		    offsetof(struct sockaddr_un, sun_path) + address_.size());
		if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), len) == -1)
			ADD_FAILURE() << errno_text("bind " + address_);
	}
	~notify_socket()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	notify_socket(const notify_socket &) = delete;
	notify_socket &operator=(const notify_socket &) = delete;

	// The datagrams received so far, each one text.
	const std::vector<std::string> &texts()
	{
		std::array<char, 8192> buffer;
		for (;;) {
			ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
			if (n < 0)
				break;
			texts_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
		}
		return texts_;
	}
	const std::string &address() const { return address_; }

private:
	std::string address_;
	int fd_ = -1;
	std::vector<std::string> texts_;
};

// The texts with the time a waiting status ends in taken off, so that they
// can be compared; a time not in the form "HH:MM:SS" stays.
std::vector<std::string> without_times(const std::vector<std::string> &texts)
{
	static const std::regex time(" since [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$");
	std::vector<std::string> out;
	out.reserve(texts.size());
	for (const std::string &t : texts)
		out.push_back(std::regex_replace(t, time, " since "));
	return out;
}

// The number n in the first line of err that is prefix + n + suffix, or -1.
long number_in_line(const std::string &err, const std::string &prefix,
                    const std::string &suffix)
{
	std::istringstream lines(err);
	for (std::string line; std::getline(lines, line);)
		if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() &&
		    line.ends_with(suffix))
			return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
	return -1;
}

class Reports : public DeviceSandbox {
protected:
	// Starts the collector on paths with $NOTIFY_SOCKET naming socket.
	child &start_notifying(const notify_socket &socket,
	                       const std::vector<std::string> &paths)
	{
		setenv("NOTIFY_SOCKET", socket.address().c_str(), 1);
		child &c = start_program("package_sender", paths);
		unsetenv("NOTIFY_SOCKET");
		return c;
	}

	// Waits for the texts the socket has received to be want.
	testing::AssertionResult
	wait_for_texts(notify_socket &socket, const std::vector<std::string> &want,
	               child &collector)
	{
		testing::AssertionResult got =
		    wait_for("the status texts",
		             [&] { return without_times(socket.texts()) == want; }, 10s,
		             {&collector});
		if (!got)
			for (const std::string &t : socket.texts())
				got << "\n  got: " << t;
		return got;
	}
};

// Where a source waits 12 s before it gives a value.
enum class wait_in { silent_writer, open_at_start, reopen };

struct wait_case : named_case {
	wait_in where; // cppcheck-suppress unusedStructMember
};

class Waits : public Reports, public testing::WithParamInterface<wait_case> {};

// One waiting line at 10 s, a value-after line with the wait's length, and
// the status told as it changes, never each cycle.
TEST_P(Waits, AreReportedAt10sAndEndWithTheValue)
{
	const wait_in where = GetParam().where;
	start_device();
	notify_socket socket("/tmp/notify");
	steady_clock::time_point began = steady_clock::now();
	child &collector = start_notifying(socket, {"/tmp/src"});
	fifo_writer writer;
	std::vector<std::string> texts;
	if (where == wait_in::silent_writer) {
		ASSERT_TRUE(writer.open("/tmp/src", collector));
	}
	if (where == wait_in::open_at_start) {
		ASSERT_TRUE(wait_blocked_opening(collector));
	}
	if (where == wait_in::reopen) {
		ASSERT_TRUE(writer.open("/tmp/src", collector));
		ASSERT_TRUE(writer.put("1\n"));
		ASSERT_EQ(wait_for_writes(1, {&collector, device}).size(), 1U);
		texts.push_back(sending_status(1));
		ASSERT_TRUE(wait_for_texts(socket, texts, collector));
		// The wait begins with the turn after that package.
		began = steady_clock::now();
		writer.close();
		ASSERT_TRUE(wait_blocked_opening(collector));
	}

	// The line comes with the first tick after 10 s: 10 s, or a little
	// more where a busy machine delays that tick.
	const std::string waiting_prefix = "Source 0: waiting on '/tmp/src' for ";
	long waited = -1;
	ASSERT_TRUE(wait_for("the waiting line",
	                     [&] {
		                     waited = number_in_line(collector.err(),
		                                             waiting_prefix, " s");
		                     return waited >= 0;
	                     },
	                     20s, {&collector}));
	EXPECT_GE(waited, 10);
	EXPECT_LE(waited, 14);
	const std::string line = waiting(0, "/tmp/src", waited);
	EXPECT_GE(steady_clock::now() - began, std::chrono::milliseconds(9500));
	texts.push_back(waiting_status_prefix("/tmp/src", 0));
	ASSERT_TRUE(wait_for_texts(socket, texts, collector));

	// The source gives nothing for 12 s: that is the behaviour under test.
	std::this_thread::sleep_until(began + 12s);
	if (where != wait_in::silent_writer) {
		ASSERT_TRUE(writer.open("/tmp/src", collector));
	}
	ASSERT_TRUE(writer.put("2\n"));
	ASSERT_TRUE(wait_for(
	    "the value-after line",
	    [&] { return contains(collector.err(), "Source 0: value after "); },
	    10s, {&collector}));
	const long after =
	    number_in_line(collector.err(), "Source 0: value after ", " s");
	EXPECT_GE(after, 11);
	EXPECT_LE(after, 20);
	EXPECT_EQ(collector.err(), line + value_after(0, after));
	texts.push_back(sending_status(1));
	ASSERT_TRUE(wait_for_texts(socket, texts, collector));

	// More cycles tell the service manager nothing new.
	const std::size_t before = device_log().size();
	for (int n = 0; n < 5; n++) {
		ASSERT_TRUE(writer.put(std::to_string(n) + "\n"));
		ASSERT_GT(wait_for_writes(before + n + 1, {&collector, device}).size(),
		          before + n);
	}
	EXPECT_EQ(without_times(socket.texts()), texts);
	EXPECT_EQ(count_of(collector.err(), "waiting on"), 1U) << collector.err();
}

INSTANTIATE_TEST_SUITE_P(
    Collector, Waits,
    testing::Values(wait_case{{"ForAWriterThatWritesNothing"},
                              wait_in::silent_writer},
                    wait_case{{"ForAWriterAtStartUp"}, wait_in::open_at_start},
                    wait_case{{"ForANewWriterInAReopen"}, wait_in::reopen}),
    case_name());

struct device_case : named_case {
	std::string address; // cppcheck-suppress unusedStructMember
};

class DeviceStatus : public Reports,
                     public testing::WithParamInterface<device_case> {};

// A device that cannot be opened is reported at once, then counted; the
// status tells it and tells when packages go out again.
TEST_P(DeviceStatus, IsToldWhenItChanges)
{
	start_device();
	std::string address = GetParam().address;
	if (address[0] == '@') // abstract names are shared by the machine
		address += std::to_string(getpid());
	notify_socket socket(address);
	child &collector = start_notifying(socket, {});
	ASSERT_FALSE(wait_for_writes(2, {&collector, device}).empty());
	std::vector<std::string> texts = {sending_status(0)};
	ASSERT_TRUE(wait_for_texts(socket, texts, collector));

	ASSERT_TRUE(stop_device());
	const std::string failed =
	    "open /dev/packet_receiver: Read-only file system\n";
	ASSERT_TRUE(wait_for("the failed open",
	                     [&] { return contains(collector.err(), failed); }, 5s,
	                     {&collector}));
	texts.push_back(device_status("Read-only file system"));
	ASSERT_TRUE(wait_for_texts(socket, texts, collector));
	// The device stays away for 500 ms, a few cycles' failed opens: that is
	// the behaviour under test.  They are counted, not written.
	const std::size_t opens = count_of(collector.out(), OPENED);
	std::this_thread::sleep_for(500ms);
	EXPECT_EQ(count_of(collector.err(), failed), 1U) << collector.err();

	const std::size_t before = device_log().size();
	start_device();
	ASSERT_GT(wait_for_writes(before + 3, {&collector, device}).size(),
	          before + 2);
	ASSERT_TRUE(
	    wait_for("the device opened again",
	             [&] { return count_of(collector.out(), OPENED) == opens + 1; },
	             5s, {&collector}));
	texts.push_back(sending_status(0));
	ASSERT_TRUE(wait_for_texts(socket, texts, collector));

	collector.stop(SIGTERM);
	EXPECT_TRUE(killed_by(collector, SIGTERM)) << collector.status();
	// Sent before it ended, so the socket holds it now.
	texts.push_back(stopped_status("SIGTERM"));
	EXPECT_EQ(without_times(socket.texts()), texts);
	EXPECT_TRUE(std::regex_search(
	    collector.err(),
	    std::regex("\nopen /dev/packet_receiver: failed [1-9][0-9]* times in "
	               "[0-9]+ s: Read-only file system\n$")))
	    << collector.err();
	EXPECT_EQ(without_times(socket.texts()), texts);
}

INSTANTIATE_TEST_SUITE_P(
    Collector, DeviceStatus,
    testing::Values(device_case{{"AtAPath"}, "/tmp/notify"},
                    device_case{{"AtAnAbstractAddress"}, "@telemetry-notify-"}),
    case_name());

// Where the collector is when a stop signal comes.
enum class stop_in {
	start,  // right after it was started
	open,   // the open of a FIFO at start-up, waiting for a writer
	read,   // the read of a source whose writer writes nothing
	reopen, // the open of a reopen, waiting for a new writer
	cycle,  // anywhere in the cycle of a collector without sources, at
	        // delay_ms after a package (the pause, the write, the next)
};

struct stop_case : named_case {
	int sig;
	stop_in where;
	int delay_ms = 0;
};

class Stop : public Reports, public testing::WithParamInterface<stop_case> {
protected:
	testing::AssertionResult stop_once(int round);
};

testing::AssertionResult Stop::stop_once(int round)
{
	const stop_case &c = GetParam();
	const bool with_source = c.where != stop_in::cycle;
	child &collector = start_program(
	    "package_sender", with_source ? std::vector<std::string>{"/tmp/src"}
	                                  : std::vector<std::string>{});
	fifo_writer writer;
	testing::AssertionResult ready = testing::AssertionSuccess();
	switch (c.where) {
	case stop_in::start:
		break;
	case stop_in::open:
		ready = wait_blocked_opening(collector);
		break;
	case stop_in::read:
		ready = writer.open("/tmp/src", collector);
		if (ready)
			ready = wait_blocked_reading(collector, "/tmp/src");
		break;
	case stop_in::reopen:
		ready = writer.open("/tmp/src", collector);
		if (ready)
			ready = wait_blocked_reading(collector, "/tmp/src");
		writer.close();
		if (ready)
			ready = wait_blocked_opening(collector);
		break;
	case stop_in::cycle:
		ready = wait_for("a package",
		                 [&] { return contains(collector.out(), wrote(11)); },
		                 10s, {&collector});
		// Not an ordering: the delays spread the stops over the cycle.
		std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
		break;
	}
	if (!ready)
		return ready << " (round " << round << ")";
	// Whatever it is doing, the stop takes effect within a second.
	collector.stop(c.sig, 1s);
	if (!killed_by(collector, c.sig))
		return testing::AssertionFailure()
		       << "round " << round << ": ended with status "
		       << collector.status() << " after signal " << c.sig << "\n"
		       << collector.err();
	if (!collector.err().empty())
		return testing::AssertionFailure()
		       << "round " << round << ": " << collector.err();
	return testing::AssertionSuccess();
}

// Every stop ends the collector by that signal within a second, wherever it
// waits; none is lost between a look at it and a blocking call.
TEST_P(Stop, EndsTheCollectorByTheSignalWithinASecond)
{
	start_device();
	constexpr int ROUNDS = 10;
	for (int round = 1; round <= ROUNDS; round++) {
		ASSERT_TRUE(stop_once(round));
		children.erase(children.end() - 1);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Stop,
    testing::Values(
        stop_case{{"SigtermAtTheStart"}, SIGTERM, stop_in::start},
        stop_case{{"SigtermInTheOpen"}, SIGTERM, stop_in::open},
        stop_case{{"SigtermInASilentRead"}, SIGTERM, stop_in::read},
        stop_case{{"SigtermInAReopen"}, SIGTERM, stop_in::reopen},
        stop_case{{"SigtermAtAPackage"}, SIGTERM, stop_in::cycle, 0},
        stop_case{{"SigtermAfter1ms"}, SIGTERM, stop_in::cycle, 1},
        stop_case{{"SigtermAfter20ms"}, SIGTERM, stop_in::cycle, 20},
        stop_case{{"SigtermAfter90ms"}, SIGTERM, stop_in::cycle, 90},
        stop_case{{"SigtermAfter199ms"}, SIGTERM, stop_in::cycle, 199},
        stop_case{{"SigintAtTheStart"}, SIGINT, stop_in::start},
        stop_case{{"SigintInTheOpen"}, SIGINT, stop_in::open},
        stop_case{{"SigintInASilentRead"}, SIGINT, stop_in::read},
        stop_case{{"SigintInAReopen"}, SIGINT, stop_in::reopen},
        stop_case{{"SigintAtAPackage"}, SIGINT, stop_in::cycle, 0},
        stop_case{{"SigintAfter50ms"}, SIGINT, stop_in::cycle, 50},
        stop_case{{"SigintAfter150ms"}, SIGINT, stop_in::cycle, 150},
        stop_case{{"SighupAtTheStart"}, SIGHUP, stop_in::start},
        stop_case{{"SighupInTheOpen"}, SIGHUP, stop_in::open},
        stop_case{{"SighupInASilentRead"}, SIGHUP, stop_in::read},
        stop_case{{"SighupInAReopen"}, SIGHUP, stop_in::reopen},
        stop_case{{"SighupAtAPackage"}, SIGHUP, stop_in::cycle, 0},
        stop_case{{"SighupAfter50ms"}, SIGHUP, stop_in::cycle, 50},
        stop_case{{"SighupAfter150ms"}, SIGHUP, stop_in::cycle, 150}),
    case_name());

// Progress lines buffered for a file are written at a stop, not lost.
TEST_F(Reports, StopWritesTheBufferedProgressLines)
{
	start_device();
	std::vector<std::string> command =
	    program_command(program_path("package_sender"));
	command.insert(command.begin(),
	               {"sh", "-c", "exec \"$@\" >/tmp/out", "sh"});
	child &collector = start("package_sender", command);
	ASSERT_GE(wait_for_writes(5, {&collector, device}).size(), 5U);
	collector.stop(SIGTERM);
	EXPECT_TRUE(killed_by(collector, SIGTERM)) << collector.status();
	std::string expected = OPENED;
	for (std::size_t n = device_log().size(); n > 0; n--)
		expected += wrote(11);
	std::ifstream out("/tmp/out");
	std::stringstream got;
	got << out.rdbuf();
	EXPECT_EQ(got.str(), expected);
}

// What keeps a package from the device.
enum class loss {
	refused_writes, // the device fails its writes
	device_away,    // the device cannot be opened for a while
};

struct loss_case : named_case {
	loss how; // cppcheck-suppress unusedStructMember
};

class Undelivered : public Reports,
                    public testing::WithParamInterface<loss_case> {
protected:
	// Writes the next message and waits for the collector to take it, so
	// that each cycle takes one value and passes over none.
	testing::AssertionResult feed(fifo_writer *writer, child &collector)
	{
		testing::AssertionResult put =
		    writer->put(std::to_string(written_) + "\n");
		if (!put)
			return put;
		written_++;
		return wait_for("message " + std::to_string(written_ - 1) + " taken",
		                [&] { return writer->unread() == 0; }, 10s,
		                {&collector});
	}
	// Feeds messages until done() holds, at most a few hundred of them.
	testing::AssertionResult feed_until(fifo_writer *writer, child &collector,
	                                    const std::function<bool()> &done)
	{
		for (int n = 0; n < 300 && !done(); n++)
			if (testing::AssertionResult fed = feed(writer, collector); !fed)
				return fed;
		if (!done())
			return testing::AssertionFailure() << "not after 300 messages";
		return testing::AssertionSuccess();
	}
	// The device's writes that were whole packages with source 0's value.
	std::size_t delivered()
	{
		const std::vector<device_write> &log = device_log();
		return static_cast<std::size_t>(
		    std::count_if(log.begin(), log.end(), [](const device_write &w) {
			    return !w.failed && contains(w.text, " VALUE_ID=0 ");
		    }));
	}
	// The writes the device failed.
	std::size_t refused()
	{
		const std::vector<device_write> &log = device_log();
		return static_cast<std::size_t>(
		    std::count_if(log.begin(), log.end(),
		                  [](const device_write &w) { return w.failed; }));
	}

	long written_ = 0;
};

// Every value taken that did not reach the device, in a package the device
// refused or that found no device, counts as dropped for its source: after
// a stop the counts are the messages taken less those delivered.
TEST_P(Undelivered, ValuesCountAsDroppedForTheirSource)
{
	const bool refusing = GetParam().how == loss::refused_writes;
	start_device(refusing ? std::vector<std::string>{"--fail-writes", "3"}
	                      : std::vector<std::string>{});
	child &collector = start_program("package_sender", {"/tmp/src"});
	fifo_writer writer;
	ASSERT_TRUE(writer.open("/tmp/src", collector));
	ASSERT_TRUE(feed_until(&writer, collector, [&] {
		return delivered() >= 2 && (!refusing || refused() >= 3);
	}));
	if (!refusing) {
		ASSERT_TRUE(stop_device());
		const std::string failed =
		    "open /dev/packet_receiver: Read-only file system\n";
		ASSERT_TRUE(feed_until(&writer, collector, [&] {
			return contains(collector.err(), failed);
		}));
		for (int n = 0; n < 3; n++)
			ASSERT_TRUE(feed(&writer, collector));
		const std::size_t before = delivered();
		start_device();
		ASSERT_TRUE(feed_until(&writer, collector,
		                       [&] { return delivered() >= before + 2; }));
	}
	ASSERT_TRUE(wait_blocked_reading(collector, "/tmp/src"));
	const auto sent = static_cast<long>(delivered());
	ASSERT_LT(sent, written_);

	collector.stop(SIGTERM);
	EXPECT_TRUE(killed_by(collector, SIGTERM)) << collector.status();
	EXPECT_EQ(dropped_total(collector.err(), 0), written_ - sent)
	    << written_ << " taken, " << sent << " delivered\n"
	    << collector.err();
}

INSTANTIATE_TEST_SUITE_P(Collector, Undelivered,
                         testing::Values(loss_case{{"InWritesTheDeviceRefuses"},
                                                   loss::refused_writes},
                                         loss_case{
                                             {"WhileTheDeviceCannotBeOpened"},
                                             loss::device_away}),
                         case_name());

} // namespace
} // namespace e2e
