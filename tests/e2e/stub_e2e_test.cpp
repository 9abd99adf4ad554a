// The device stand-in itself: what it accepts, what it records, how it ends.
#include "sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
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
