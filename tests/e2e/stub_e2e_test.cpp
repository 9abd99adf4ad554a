// The device stand-in itself: what it accepts, what it records, how it ends.
#include "sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

namespace e2e {
namespace {

using namespace std::string_literals;

class Stub : public DeviceSandbox {};

TEST_F(Stub, RecordsEachWriteAsOnePackageWithEveryByteVisible)
{
	start_device();
	int fd = open(DEVICE, O_WRONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	const std::string first = "SENDER=0x91";
	const std::string second = "a\\b\n\x01\xff"s;
	EXPECT_EQ(write(fd, first.data(), first.size()), 11);
	EXPECT_EQ(write(fd, second.data(), second.size()), 6);
	close(fd);

	std::vector<device_write> writes = wait_for_writes(2, {device});
	ASSERT_EQ(writes.size(), 2U);
	EXPECT_EQ(writes[0].text, first);
	EXPECT_EQ(writes[1].count, 6U);
	EXPECT_EQ(writes[1].text, second); // read back from its escapes
	EXPECT_LE(writes[0].time_us, writes[1].time_us);
}

TEST_F(Stub, RefusesOpensForReading)
{
	start_device();
	for (int flags : {O_RDONLY, O_RDWR}) {
		errno = 0;
		EXPECT_EQ(open(DEVICE, flags), -1) << flags;
		EXPECT_EQ(errno, EACCES) << flags;
	}
}

TEST_F(Stub, FailsTheFirstWritesWhenToldAndCutsLongOnes)
{
	start_device({"--fail-writes", "1", "--max-write", "4"});
	int fd = open(DEVICE, O_WRONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	errno = 0;
	EXPECT_EQ(write(fd, "abcdef", 6), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(write(fd, "abcdef", 6), 4);
	close(fd);
	std::vector<device_write> writes = wait_for_writes(2, {device});
	ASSERT_EQ(writes.size(), 2U);
	EXPECT_TRUE(writes[0].failed);
	EXPECT_EQ(writes[1].text, "abcd");
}

// errno of an open of the device for writing, 0 when it opened.
int open_error()
{
	int fd = open(DEVICE, O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return errno;
	close(fd);
	return 0;
}

TEST_F(Stub, UnmountsCleanlyOnSigterm)
{
	child &stub = start_device();
	stub.stop(SIGTERM, 5s);
	EXPECT_TRUE(exited_with(stub, 0)) << stub.status();
	EXPECT_FALSE(device_mounted());
}

// How long a started stand-in may take to reach the point a stop waits for.
constexpr steady_clock::duration READY_TIMEOUT = 10s;

// When a stop signal reaches the stand-in.
enum class stop_at {
	start, // right after the start, before the program has begun
	taken, // once it has taken the signal over, before (or as) it mounts
	mount, // the delay after its mount appeared, 0 meaning at once
};

struct stop_case : named_case {
	int sig;
	stop_at at;
	int delay_ms;
};

class Stop : public DeviceSandbox,
             public testing::WithParamInterface<stop_case> {
protected:
	// Waits until the stand-in has taken sig over, as its /proc status
	// shows.
	testing::AssertionResult wait_for_taken(child &stub, int sig);
	// Waits for the stand-in's mount at DEVICE.  The mount table's change
	// event wakes the wait, not a polling period, so that a signal sent next
	// lands as close behind the mount as it can: where the stand-in has just
	// mounted and not yet begun to serve.
	testing::AssertionResult wait_for_mount(child &stub);
	// Starts a stand-in, stops it as the case says and checks that it ended
	// cleanly; round numbers the start in failure messages.
	testing::AssertionResult stop_once(int round);
};

// True when pid's first thread has taken sig over: blocks it (to take it
// from a queue) or catches it.
bool takes_over(pid_t pid, int sig)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	unsigned long long taken = 0;
	while (std::getline(status, line))
		if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
			taken |= std::stoull(line.substr(7), nullptr, 16);
	return ((taken >> (sig - 1)) & 1) != 0;
}

testing::AssertionResult Stop::wait_for_taken(child &stub, int sig)
{
	// The stand-in mounts a moment after it takes the signals over; the
	// look is repeated without a pause so that the stop lands in that
	// moment.  (The harness starts children with nothing blocked and
	// returns once they have been exec'd, which leaves none of the three
	// caught, so what is seen is the stand-in's own.)
	auto deadline = steady_clock::now() + READY_TIMEOUT;
	while (!takes_over(stub.pid(), sig)) {
		if (!stub.running())
			return testing::AssertionFailure()
			       << "the stand-in ended (status " << stub.status()
			       << ") before it took signal " << sig << " over";
		if (steady_clock::now() >= deadline)
			return testing::AssertionFailure()
			       << "timed out waiting for the stand-in to take signal "
			       << sig << " over";
		std::this_thread::yield();
	}
	return testing::AssertionSuccess();
}

testing::AssertionResult Stop::wait_for_mount(child &stub)
{
	int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return testing::AssertionFailure() << errno_text("mountinfo");
	auto deadline = steady_clock::now() + READY_TIMEOUT;
	testing::AssertionResult result = testing::AssertionSuccess();
	while (!device_mounted()) {
		if (!stub.running()) {
			result = testing::AssertionFailure()
			         << "the stand-in ended (status " << stub.status()
			         << ") before it mounted";
			break;
		}
		if (steady_clock::now() >= deadline) {
			result = testing::AssertionFailure()
			         << "timed out waiting for the stand-in to mount";
			break;
		}
		// POLLPRI comes with any change to the table since the last poll
		// (or the open), so a mount between the check and here is not
		// missed; the 10 ms bound is for seeing the child end.
		struct pollfd changed = {fd, POLLPRI, 0};
		poll(&changed, 1, 10);
		stub.pump();
	}
	close(fd);
	return result;
}

testing::AssertionResult Stop::stop_once(int round)
{
	const stop_case &c = GetParam();
	child &stub =
	    start("packet_receiver_stub",
	          {tool_path("packet_receiver_stub"), "--log", DEVICE_LOG, DEVICE});
	testing::AssertionResult ready = testing::AssertionSuccess();
	if (c.at == stop_at::taken)
		ready = wait_for_taken(stub, c.sig);
	if (c.at == stop_at::mount)
		ready = wait_for_mount(stub);
	if (!ready)
		return ready << " (round " << round << ")";
	// Not an ordering: the delays only spread the stops over the
	// stand-in's first moments of serving.
	if (c.delay_ms > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
	stub.stop(c.sig, 5s);
	// A stop right after the start comes before the stand-in's first line
	// (while the child is still being set up or loaded) and ends it by the
	// signal's default action, before anything could be mounted.  From its
	// first line on, the signal is its own to take, and every stop ends
	// with status 0, having printed that it served only if it mounted.
	bool clean = exited_with(stub, 0) ||
	             (c.at == stop_at::start && killed_by(stub, c.sig) &&
	              !contains(stub.err(), "serving"));
	if (!clean)
		return testing::AssertionFailure()
		       << "round " << round << ": the stand-in ended with status "
		       << stub.status() << "\n"
		       << stub.err();
	if (device_mounted()) {
		umount2(DEVICE, MNT_DETACH);
		return testing::AssertionFailure()
		       << "round " << round << ": " << DEVICE << " is left mounted";
	}
	return testing::AssertionSuccess();
}

// Every stop, however soon after the start it comes, ends with status 0 and
// the mount gone: nothing is left mounted with no server behind it.
TEST_P(Stop, EndsWithStatus0AndNothingMounted)
{
	constexpr int ROUNDS = 25;
	for (int round = 1; round <= ROUNDS; round++)
		ASSERT_TRUE(stop_once(round));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Stop,
    testing::Values(
        stop_case{{"SigtermAtTheStart"}, SIGTERM, stop_at::start, 0},
        stop_case{{"SigtermBeforeTheMount"}, SIGTERM, stop_at::taken, 0},
        stop_case{{"SigtermAtTheMount"}, SIGTERM, stop_at::mount, 0},
        stop_case{{"SigtermAfter1ms"}, SIGTERM, stop_at::mount, 1},
        stop_case{{"SigtermAfter5ms"}, SIGTERM, stop_at::mount, 5},
        stop_case{{"SigtermAfter20ms"}, SIGTERM, stop_at::mount, 20},
        stop_case{{"SigtermAfter50ms"}, SIGTERM, stop_at::mount, 50},
        stop_case{{"SigintAtTheStart"}, SIGINT, stop_at::start, 0},
        stop_case{{"SigintBeforeTheMount"}, SIGINT, stop_at::taken, 0},
        stop_case{{"SigintAtTheMount"}, SIGINT, stop_at::mount, 0},
        stop_case{{"SigintAfter1ms"}, SIGINT, stop_at::mount, 1},
        stop_case{{"SigintAfter5ms"}, SIGINT, stop_at::mount, 5},
        stop_case{{"SigintAfter20ms"}, SIGINT, stop_at::mount, 20},
        stop_case{{"SigintAfter50ms"}, SIGINT, stop_at::mount, 50},
        stop_case{{"SighupAtTheStart"}, SIGHUP, stop_at::start, 0},
        stop_case{{"SighupBeforeTheMount"}, SIGHUP, stop_at::taken, 0},
        stop_case{{"SighupAtTheMount"}, SIGHUP, stop_at::mount, 0},
        stop_case{{"SighupAfter1ms"}, SIGHUP, stop_at::mount, 1},
        stop_case{{"SighupAfter5ms"}, SIGHUP, stop_at::mount, 5},
        stop_case{{"SighupAfter20ms"}, SIGHUP, stop_at::mount, 20},
        stop_case{{"SighupAfter50ms"}, SIGHUP, stop_at::mount, 50}),
    case_name());

// The placeholder under the stand-in takes no writes, even from root, so
// that a collector never writes into a plain file while the device is away.
TEST_F(Stub, DeviceCanBeTakenAwayAndBroughtBack)
{
	EXPECT_EQ(open_error(), EROFS);
	start_device();
	int fd = open(DEVICE, O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(write(fd, "one", 3), 3);
	close(fd);
	ASSERT_EQ(wait_for_writes(1, {device}).size(), 1U);

	ASSERT_TRUE(stop_device()); // unmounted, too
	EXPECT_EQ(open_error(), EROFS);

	start_device();
	fd = open(DEVICE, O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(write(fd, "two", 3), 3);
	close(fd);
	std::vector<device_write> writes = wait_for_writes(2, {device});
	ASSERT_EQ(writes.size(), 2U);
	EXPECT_EQ(writes[0].text, "one");
	EXPECT_EQ(writes[1].text, "two");
}

TEST_F(Stub, SaysWhyItCannotMount)
{
	ASSERT_TRUE(remove_device());
	child &stub =
	    start("packet_receiver_stub",
	          {tool_path("packet_receiver_stub"), "--log", DEVICE_LOG});
	ASSERT_TRUE(wait_exit(stub));
	EXPECT_TRUE(exited_with(stub, 1)) << stub.status();
	EXPECT_EQ(stub.err(), "packet_receiver_stub: mount point "
	                      "/dev/packet_receiver: No such file or directory\n");
}

} // namespace
} // namespace e2e
