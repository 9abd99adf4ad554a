// The device stand-in itself: what it accepts, what it records, how it ends.
#include "sandbox.h"

#include <cerrno>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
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
	EXPECT_EQ(writes[1].text, "a\\\\b\\x0A\\x01\\xFF");
	EXPECT_LE(writes[0].time, writes[1].time);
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

TEST_F(Stub, UnmountsCleanlyOnSigterm)
{
	child &stub = start_device();
	stub.stop(SIGTERM, 5s);
	EXPECT_TRUE(WIFEXITED(stub.status()) && WEXITSTATUS(stub.status()) == 0)
	    << stub.status();
	std::ifstream mounts("/proc/self/mountinfo");
	std::string line;
	while (std::getline(mounts, line))
		EXPECT_FALSE(contains(line, " /dev/packet_receiver ")) << line;
}

TEST_F(Stub, SaysWhyItCannotMount)
{
	ASSERT_EQ(unlink(DEVICE), 0);
	child &stub = start("packet_receiver_stub",
	                    {binary("packet_receiver_stub"), "--log", DEVICE_LOG});
	ASSERT_TRUE(wait_exit(stub));
	EXPECT_TRUE(WIFEXITED(stub.status()) && WEXITSTATUS(stub.status()) == 1);
	EXPECT_EQ(stub.err(), "packet_receiver_stub: mount point "
	                      "/dev/packet_receiver: No such file or directory\n");
}

} // namespace
} // namespace e2e
