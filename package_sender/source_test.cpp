// Unit tests of the framing and of read_pipe on real FIFOs.
#include "source.h"

#include <array>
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

#include "named_case.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// What one read must give: the newest complete message and how many
// complete messages it ended.
struct outcome {
	std::string newest;
	int count;
	bool operator==(const outcome &) const = default;
};

void PrintTo(const outcome &o, std::ostream *os)
{
	*os << "{\"" << o.newest << "\", " << o.count << "}";
}

// Bytes as successive reads bring them, what each read gives, and what the
// source holds at the end (the value it would give at end of file).
struct framing_case : named_case {
	std::vector<std::string> reads;
	std::vector<outcome> outcomes;
	std::string tail;
};

class Framing : public testing::TestWithParam<framing_case> {};

TEST_P(Framing, GivesTheNewestCompleteMessageOfEachRead)
{
	const framing_case &c = GetParam();
	source src = {};
	std::vector<char> scratch(SCRATCH_SIZE);
	std::span<char, SCRATCH_SIZE> area(scratch.data(), SCRATCH_SIZE);

	std::vector<outcome> got;
	for (const std::string &bytes : c.reads) {
		ASSERT_LE(bytes.size(), DRAIN_SIZE);
		memcpy(scratch.data() + HELD_SIZE, bytes.data(), bytes.size());
		framed f = take_newest(&src, area, bytes.size());
		EXPECT_LE(f.newest.size(), MAX_VALUE);
		EXPECT_EQ(f.newest.empty(), f.count == 0);
		got.push_back({std::string(f.newest), f.count});
	}
	EXPECT_EQ(got, c.outcomes);
	EXPECT_EQ(std::string(take_tail(&src)), c.tail);
	EXPECT_EQ(src.held_len, 0U);
	EXPECT_FALSE(src.discarding);
}

std::string xs(std::size_t n)
{
	return std::string(n, 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Framing,
    testing::Values(
        framing_case{{"OneReading"}, {"2.400\0"s}, {{"2.400", 1}}, ""},
        framing_case{{"NewestOfFiveInOneWrite"},
                     {"1\0"s
                      "2\0"s
                      "3\0"s
                      "4\0"s
                      "5\0"s},
                     {{"5", 5}},
                     ""},
        framing_case{{"Lines"}, {"one\ntwo\r\n"s}, {{"two", 2}}, ""},
        framing_case{
            {"LoneCarriageReturnKept"}, {"a\rb\n"s}, {{"a\rb", 1}}, ""},
        framing_case{
            {"EmptyMessagesSkipped"}, {"\0\n\r\n\0x\0\0"s}, {{"x", 1}}, ""},
        framing_case{{"OnlyEmptyMessages"}, {"\0\n\r\n"s}, {{"", 0}}, ""},
        framing_case{{"SplitAcrossReads"},
                     {"2.4"s, "00\0"s},
                     {{"", 0}, {"2.400", 1}},
                     ""},
        framing_case{{"LineEndSplitAcrossReads"},
                     {"7\r"s, "\n"s},
                     {{"", 0}, {"7", 1}},
                     ""},
        framing_case{{"TailHeld"}, {"a\0par"s}, {{"a", 1}}, "par"},
        framing_case{{"TailJoinedThenNewer"},
                     {"a\0b"s, "c\0d\0"s},
                     {{"a", 1}, {"d", 2}},
                     ""},
        framing_case{{"Longest"}, {xs(127) + "\0"s}, {{xs(127), 1}}, ""},
        framing_case{{"LongestLineEndAcrossReads"},
                     {xs(127) + "\r", "\nok\n"s},
                     {{"", 0}, {"ok", 2}},
                     ""},
        framing_case{{"LongestWithHalfALineEndHeld"},
                     {xs(127) + "\r"},
                     {{"", 0}},
                     xs(127) + "\r"},
        framing_case{{"OneOverIsCut"}, {xs(128) + "\0ok\0"s}, {{"ok", 2}}, ""},
        framing_case{{"OverlongIsNewestWhenLast"},
                     {"ok\0"s + xs(200) + "\0"s},
                     {{xs(127), 2}},
                     ""},
        // An unfinished message past 127 bytes counts at once; its rest,
        // however many reads it takes, is no value of its own.
        framing_case{{"OverlongUnfinished"}, {xs(128)}, {{xs(127), 1}}, ""},
        framing_case{{"OverlongRestAcrossReads"},
                     {xs(130), xs(50), "x\0b\0"s},
                     {{xs(127), 1}, {"", 0}, {"b", 1}},
                     ""},
        framing_case{{"OverlongFromHeldBytes"},
                     {xs(100), xs(100) + "\0z\0"s},
                     {{"", 0}, {"z", 2}},
                     ""},
        framing_case{
            {"OverlongAtEndOfFileGivesNoTail"}, {xs(140)}, {{xs(127), 1}}, ""}),
    case_name());

TEST(FramingTest, DrainOfAFullPipeGivesItsNewestAndCountsTheRest)
{
	source src = {};
	std::vector<char> scratch(SCRATCH_SIZE);
	std::string bytes;
	int messages = 0;
	while (bytes.size() + 8 <= DRAIN_SIZE)
		bytes += std::to_string(1000000 + messages++) + "\n";
	memcpy(scratch.data() + HELD_SIZE, bytes.data(), bytes.size());
	framed f = take_newest(
	    &src, std::span<char, SCRATCH_SIZE>(scratch.data(), SCRATCH_SIZE),
	    bytes.size());
	EXPECT_EQ(f.count, messages);
	EXPECT_EQ(f.newest, std::to_string(1000000 + messages - 1));
}

// A FIFO in a fresh directory under the test's working directory, with a
// writer end and the collector's record of it.
class ReadPipe : public testing::Test {
protected:
	void SetUp() override
	{
		char dir_template[] = "read_pipe_test.XXXXXX";
		ASSERT_NE(mkdtemp(dir_template), nullptr);
		dir = dir_template;
		path = dir + "/fifo";
		ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
		writer =
		    std::thread([this] { writer_fd = open(path.c_str(), O_WRONLY); });
		src.path = path.c_str();
		src.fd = open(path.c_str(), O_RDONLY);
		writer.join();
		ASSERT_GE(src.fd, 0);
		ASSERT_GE(writer_fd, 0);
	}

	void TearDown() override
	{
		if (writer.joinable())
			writer.join();
		if (writer_fd >= 0)
			close(writer_fd);
		if (src.fd >= 0)
			close(src.fd);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}

	void put(const std::string &bytes) const
	{
		ASSERT_EQ(write(writer_fd, bytes.data(), bytes.size()),
		          static_cast<ssize_t>(bytes.size()));
	}

	// Closes the writer, then opens the FIFO for writing anew from another
	// thread, so that the reader's reopen finds a writer.
	void replace_writer()
	{
		close(writer_fd);
		writer_fd = -1;
		writer = std::thread([this] {
			// Gives the reader time to see the end of file first, so
			// that the new writer meets the reopen.
			std::this_thread::sleep_for(50ms);
			writer_fd = open(path.c_str(), O_WRONLY);
		});
	}

	std::string next()
	{
		ssize_t n = read_pipe(&src, area, value, &dropped);
		if (n < 0)
			return "<error>";
		EXPECT_EQ(static_cast<std::size_t>(n), strlen(value.data()));
		return {value.data(), static_cast<std::size_t>(n)};
	}

	std::string dir;
	std::string path;
	std::thread writer;
	int writer_fd = -1;
	source src = {};
	std::vector<char> scratch = std::vector<char>(SCRATCH_SIZE);
	std::span<char, SCRATCH_SIZE> area{scratch.data(), SCRATCH_SIZE};
	std::array<char, VALUE_SIZE> value = {};
	int dropped = -1;
};

TEST_F(ReadPipe, GivesTheNewestWaitingMessageAndCountsTheOthers)
{
	put("1\0"s
	    "2\0"s
	    "3\0"s
	    "4\0"s
	    "5\0"s);
	EXPECT_EQ(next(), "5");
	EXPECT_EQ(dropped, 4);
	put("6\0"s);
	EXPECT_EQ(next(), "6");
	EXPECT_EQ(dropped, 0);
}

TEST_F(ReadPipe, ReadsAgainUntilAMessageIsComplete)
{
	put("3.0"s);
	std::thread late([this] {
		// The first read must have taken "3.0" and be waiting again.
		std::this_thread::sleep_for(50ms);
		put("00\0"s);
	});
	EXPECT_EQ(next(), "3.000");
	EXPECT_EQ(dropped, 0);
	late.join();
}

TEST_F(ReadPipe, DrainsAFullPipe)
{
	int flags = fcntl(writer_fd, F_GETFL);
	ASSERT_EQ(fcntl(writer_fd, F_SETFL, flags | O_NONBLOCK), 0);
	int written = 0;
	for (;;) {
		std::string message = std::to_string(written) + "\n";
		ssize_t n = write(writer_fd, message.data(), message.size());
		if (n < 0)
			break;
		ASSERT_EQ(n, static_cast<ssize_t>(message.size()));
		written++;
	}
	ASSERT_EQ(errno, EAGAIN);
	EXPECT_EQ(next(), std::to_string(written - 1));
	EXPECT_EQ(dropped, written - 1);
	put("after\n"s);
	EXPECT_EQ(next(), "after");
	EXPECT_EQ(dropped, 0);
}

TEST_F(ReadPipe, UnfinishedLastMessageIsDeliveredThenReopens)
{
	put("a\0b"s);
	EXPECT_EQ(next(), "a");
	replace_writer();
	testing::internal::CaptureStdout();
	EXPECT_EQ(next(), "b");
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(out, "Pipe '" + path + "' closed by writer. Reopening...\n");
	writer.join();
	EXPECT_GE(src.fd, 0);
	put("c\0"s);
	EXPECT_EQ(next(), "c");
}

TEST_F(ReadPipe, WriterGoneWithNothingLeftGivesZero)
{
	replace_writer();
	testing::internal::CaptureStdout();
	EXPECT_EQ(read_pipe(&src, area, value, &dropped), 0);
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
	EXPECT_EQ(read_pipe(&src, area, value, &dropped), 0);
	EXPECT_EQ(src.fd, -1);
	EXPECT_EQ(read_pipe(&src, area, value, &dropped), -1);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "Reopen pipe: No such file or directory\n"
	          "read pipe: Bad file descriptor\n");
}

} // namespace
