#include "source.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

struct framing_case {
	const char *name;
	std::string bytes;
	std::vector<std::string> messages;
	std::string rest;  // what take_rest gives once the writer has closed
};

void PrintTo(const framing_case &c, std::ostream *os)
{
	*os << c.name;
}

class Framing : public testing::TestWithParam<framing_case> {};

TEST_P(Framing, TakesEveryCompleteMessageInOrder)
{
	const framing_case &c = GetParam();
	pending p = {};
	ASSERT_LE(c.bytes.size(), sizeof p.bytes);
	memcpy(p.bytes, c.bytes.data(), c.bytes.size());
	p.len = c.bytes.size();

	std::vector<std::string> got;
	char value[VALUE_SIZE];
	while (std::size_t n = take_message(&p, value, sizeof value)) {
		EXPECT_EQ(n, strlen(value));
		got.emplace_back(value, n);
	}
	EXPECT_EQ(got, c.messages);

	std::size_t n = take_rest(&p, value, sizeof value);
	EXPECT_EQ(std::string(value, n), c.rest);
	EXPECT_EQ(p.len, 0U);
	EXPECT_FALSE(p.discarding);
}


// The longest value a message can give.
std::string longest()
{
	return std::string(VALUE_SIZE - 1, 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Framing,
    testing::Values(
        framing_case{"OneReading", "2.400\0"s, {"2.400"}, ""},
        framing_case{"SeveralInOneRead", "a\0b\0c\0"s, {"a", "b", "c"}, ""},
        framing_case{"Lines", "one\ntwo\r\n"s, {"one", "two"}, ""},
        framing_case{"LoneCarriageReturnKept", "a\rb\n"s, {"a\rb"}, ""},
        framing_case{"EmptyMessagesSkipped", "\0\n\r\n\0x\0"s, {"x"}, ""},
        framing_case{"Incomplete", "2.4"s, {}, "2.4"},
        framing_case{"CompleteThenIncomplete", "a\0par"s, {"a"}, "par"},
        framing_case{"Longest", longest() + "\0"s, {longest()}, ""},
        framing_case{"LongestLine", longest() + "\r\nok\n"s, {longest(), "ok"}, ""},
        framing_case{"OneOverIsCut", longest() + "y\0ok\0"s, {longest(), "ok"}, ""},
        framing_case{"OverlongRestDropped", longest() + std::string(100, 'y') + "\0ok\0"s,
                     {longest(), "ok"}, ""},
        framing_case{"OverlongUnfinishedRestDropped", longest() + "yyyy", {longest()},
                     ""}),
    [](const testing::TestParamInfo<framing_case> &info) {
	    return info.param.name;
    });

// A FIFO in a fresh directory under the test's working directory.
class ReadPipe : public testing::Test {
protected:
	void SetUp() override
	{
		char dir_template[] = "read_pipe_test.XXXXXX";
		ASSERT_NE(mkdtemp(dir_template), nullptr);
		dir = dir_template;
		path = dir + "/fifo";
		ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
		writer = std::thread([this] { writer_fd = open(path.c_str(), O_WRONLY); });
		slot = open(path.c_str(), O_RDONLY);
		writer.join();
		ASSERT_GE(slot, 0);
		ASSERT_GE(writer_fd, 0);
	}

	void TearDown() override
	{
		if (writer.joinable())
			writer.join();
		if (writer_fd >= 0)
			close(writer_fd);
		if (slot >= 0)
			close(slot);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}

	void put(const std::string &bytes) const
	{
		ASSERT_EQ(write(writer_fd, bytes.data(), bytes.size()),
		          static_cast<ssize_t>(bytes.size()));
	}

	// Closes the writer, then opens the FIFO for writing anew so that the
	// reader's reopen finds a writer.
	void replace_writer()
	{
		close(writer_fd);
		writer_fd = -1;
		writer = std::thread([this] {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			writer_fd = open(path.c_str(), O_WRONLY);
		});
	}

	std::string next()
	{
		ssize_t n = read_pipe(&slot, &held, value, sizeof value, path.c_str());
		if (n < 0)
			return "<error>";
		EXPECT_EQ(static_cast<std::size_t>(n), strlen(value));
		return {value, static_cast<std::size_t>(n)};
	}

	std::string dir;
	std::string path;
	std::thread writer;
	int writer_fd = -1;
	int slot = -1;
	pending held = {};
	char value[VALUE_SIZE] = {};
};

TEST_F(ReadPipe, KeepsMessagesAfterTheFirstForLaterCalls)
{
	put("1.000\0"s "2.000\0"s "3.0"s);
	EXPECT_EQ(next(), "1.000");
	EXPECT_EQ(next(), "2.000");
	std::thread late([this] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		put("00\0"s);
	});
	EXPECT_EQ(next(), "3.000");
	late.join();
}

TEST_F(ReadPipe, OverlongMessageAcrossReadsGivesOneValue)
{
	put(std::string(300, 'y') + "\0next\0"s);
	EXPECT_EQ(next(), std::string(127, 'y'));
	EXPECT_EQ(next(), "next");
}

TEST_F(ReadPipe, LargerBufferStillGetsWholeValues)
{
	put(std::string(300, 'y') + "\0next\0"s);
	char big[4 * VALUE_SIZE];
	ssize_t n = read_pipe(&slot, &held, big, sizeof big, path.c_str());
	EXPECT_EQ(n, static_cast<ssize_t>(VALUE_SIZE - 1));
	EXPECT_EQ(std::string(big), std::string(VALUE_SIZE - 1, 'y'));
	EXPECT_EQ(next(), "next");
}

TEST_F(ReadPipe, UnfinishedLastMessageIsDeliveredThenReopens)
{
	put("a\0tail"s);
	EXPECT_EQ(next(), "a");
	replace_writer();
	testing::internal::CaptureStdout();
	EXPECT_EQ(next(), "tail");
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(out, "Pipe '" + path + "' closed by writer. Reopening...\n");
	writer.join();
	EXPECT_GE(slot, 0);
	put("b\0"s);
	EXPECT_EQ(next(), "b");
}

TEST_F(ReadPipe, WriterGoneWithNothingLeftGivesZero)
{
	replace_writer();
	testing::internal::CaptureStdout();
	EXPECT_EQ(read_pipe(&slot, &held, value, sizeof value, path.c_str()), 0);
	testing::internal::GetCapturedStdout();
	writer.join();
	put("after\0"s);
	EXPECT_EQ(next(), "after");
}

TEST_F(ReadPipe, FailedReopenLeavesMinusOneAndTheNextReadFails)
{
	close(writer_fd);
	writer_fd = -1;
	unlink(path.c_str());
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	EXPECT_EQ(read_pipe(&slot, &held, value, sizeof value, path.c_str()), 0);
	EXPECT_EQ(slot, -1);
	EXPECT_EQ(read_pipe(&slot, &held, value, sizeof value, path.c_str()), -1);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "Reopen pipe: No such file or directory\n"
	          "read pipe: Bad file descriptor\n");
}

} // namespace
