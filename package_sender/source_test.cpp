// Unit tests of the framing and of read_pipe on real FIFOs.
#include "source.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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
	bool cut = false; // the newest is an overlong message's first bytes
	bool operator==(const outcome &) const = default;
};

// The bytes as the device stand-in's record shows them: a byte outside
// printable ASCII as "\xNN" and the backslash as "\\", so that a "\r" or
// a zero byte in a failing case can be seen.
std::string shown(std::string_view bytes)
{
	std::string text;
	for (const char c : bytes) {
		const auto byte = static_cast<unsigned char>(c);
		if (byte == '\\') {
			text += "\\\\";
		} else if (byte < 0x20 || byte >= 0x7f) {
			std::array<char, sizeof "\\xff"> hex = {};
			snprintf(hex.data(), hex.size(), "\\x%02X", byte);
			text += hex.data();
		} else {
			text += c;
		}
	}
	return text;
}

void PrintTo(const outcome &o, std::ostream *os)
{
	*os << "{\"" << shown(o.newest) << "\", " << o.count
	    << (o.cut ? ", cut" : "") << "}";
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
		got.push_back({std::string(f.newest), f.count, f.cut});
	}
	EXPECT_EQ(got, c.outcomes);
	EXPECT_EQ(std::string(take_tail(&src)), c.tail);
	EXPECT_EQ(src.held_len, 0U);
	EXPECT_FALSE(src.cutting);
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
        // At end of file a last "\r" is the line end it began.
        framing_case{{"LongestWithHalfALineEndHeld"},
                     {xs(127) + "\r"},
                     {{"", 0}},
                     xs(127)},
        framing_case{
            {"LoneCarriageReturnEndsTheTail"}, {"a\0b\r"s}, {{"a", 1}}, "b"},
        framing_case{{"OneOverIsCut"}, {xs(128) + "\0ok\0"s}, {{"ok", 2}}, ""},
        framing_case{{"OverlongIsNewestWhenLast"},
                     {"ok\0"s + xs(200) + "\0"s},
                     {{xs(127), 2, true}},
                     ""},
        // An unfinished message past 127 bytes counts at once; its
        // cut-off rest, however many reads it takes, is no value of its own.
        framing_case{
            {"OverlongUnfinished"}, {xs(128)}, {{xs(127), 1, true}}, ""},
        framing_case{{"OverlongRestAcrossReads"},
                     {xs(130), xs(50), "x\0b\0"s},
                     {{xs(127), 1, true}, {"", 0}, {"b", 1}},
                     ""},
        framing_case{{"OverlongFromHeldBytes"},
                     {xs(100), xs(100) + "\0z\0"s},
                     {{"", 0}, {"z", 2}},
                     ""},
        framing_case{{"OverlongAtEndOfFileGivesNoTail"},
                     {xs(140)},
                     {{xs(127), 1, true}},
                     ""}),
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

// Waits, for at most 10 s, until the thread tid is blocked in the kernel
// function named where (its wait channel): "wait_for_partner" for a FIFO's
// open waiting for the other end, "pipe_read" for a read of an empty pipe.
bool blocked_in(pid_t tid, std::string_view where)
{
	const std::string path =
	    "/proc/self/task/" + std::to_string(tid) + "/wchan";
	const auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < deadline) {
		char channel[64] = {};
		FILE *f = fopen(path.c_str(), "r");
		if (f == nullptr)
			return false;
		const std::size_t n = fread(channel, 1, sizeof channel - 1, f);
		fclose(f);
		if (std::string_view(channel, n).find(where) != std::string_view::npos)
			return true;
		std::this_thread::sleep_for(1ms);
	}
	return false;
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
		std::thread opener([this] { writer_fd = open_writer(); });
		src.path = path.c_str();
		src.fd = open(path.c_str(), O_RDONLY);
		opener.join();
		ASSERT_GE(src.fd, 0);
		ASSERT_GE(writer_fd, 0);
	}

	void TearDown() override
	{
		if (reader.joinable())
			reader.join();
		if (writer_fd >= 0)
			close(writer_fd);
		if (src.fd >= 0)
			close(src.fd);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}

	int open_writer() const { return open(path.c_str(), O_WRONLY); }

	void put(const std::string &bytes) const
	{
		ASSERT_EQ(write(writer_fd, bytes.data(), bytes.size()),
		          static_cast<ssize_t>(bytes.size()));
	}

	void close_writer()
	{
		close(writer_fd);
		writer_fd = -1;
	}

	std::string value() const { return {src.value.data(), src.value_len}; }

	std::string next()
	{
		ssize_t n = read_pipe(&src, area);
		if (n < 0)
			return "<error>";
		EXPECT_EQ(static_cast<std::size_t>(n), src.value_len);
		EXPECT_EQ(src.value_len, strlen(src.value.data()));
		return value();
	}

	// Starts read_pipe in a thread of its own, whose id reader_tid then
	// holds; its result goes to *result.
	void next_in_thread(ssize_t *result)
	{
		reader = std::thread([this, result] {
			reader_tid = gettid();
			*result = read_pipe(&src, area);
		});
		while (reader_tid.load() == 0)
			std::this_thread::yield();
	}

	// The writer leaves with nothing unfinished; a read_pipe in its own
	// thread sees the end of file and waits in the reopen, where a new
	// writer then comes.  Its result goes to *n.
	testing::AssertionResult leave_and_come_back(ssize_t *n)
	{
		close_writer();
		testing::internal::CaptureStdout();
		next_in_thread(n);
		const bool waited = blocked_in(reader_tid, "wait_for_partner");
		writer_fd = open_writer();
		reader.join();
		testing::internal::GetCapturedStdout();
		if (!waited)
			return testing::AssertionFailure() << "no wait in the reopen";
		return testing::AssertionSuccess();
	}

	std::string dir;
	std::string path;
	std::thread reader;
	std::atomic<pid_t> reader_tid = 0;
	int writer_fd = -1;
	source src = {};
	std::vector<char> scratch = std::vector<char>(SCRATCH_SIZE);
	std::span<char, SCRATCH_SIZE> area{scratch.data(), SCRATCH_SIZE};
};

TEST_F(ReadPipe, GivesTheNewestWaitingMessageAndCountsTheOthers)
{
	put("1\0"s
	    "2\0"s
	    "3\0"s
	    "4\0"s
	    "5\0"s);
	EXPECT_EQ(next(), "5");
	EXPECT_EQ(src.dropped, 4);
	put("6\0"s);
	EXPECT_EQ(next(), "6");
	EXPECT_EQ(src.dropped, 0);
}

TEST_F(ReadPipe, ReadsAgainUntilAMessageIsComplete)
{
	put("3.0"s);
	ssize_t n = 0;
	next_in_thread(&n);
	// Once the reader waits again, it has taken "3.0" already.
	ASSERT_TRUE(blocked_in(reader_tid, "pipe_read"));
	put("00\0"s);
	reader.join();
	EXPECT_EQ(n, 5);
	EXPECT_EQ(value(), "3.000");
	EXPECT_EQ(src.dropped, 0);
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
	EXPECT_EQ(src.dropped, written - 1);
	put("after\n"s);
	EXPECT_EQ(next(), "after");
	EXPECT_EQ(src.dropped, 0);
}

TEST_F(ReadPipe, UnfinishedLastMessageIsGivenBeforeTheReopenWaits)
{
	put("a\0b"s);
	EXPECT_EQ(next(), "a");
	close_writer();
	const int old_fd = src.fd;
	testing::internal::CaptureStdout();
	// No writer yet: the value comes without waiting for one.
	EXPECT_EQ(next(), "b");
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "Pipe '" + path + "' closed by writer. Reopening...\n");
	EXPECT_TRUE(src.reopen_due);
	EXPECT_EQ(src.fd, old_fd);

	ssize_t n = 0;
	next_in_thread(&n);
	ASSERT_TRUE(blocked_in(reader_tid, "wait_for_partner"));
	writer_fd = open_writer();
	ASSERT_GE(writer_fd, 0);
	put("c\0"s);
	reader.join();
	EXPECT_EQ(value(), "c");
	EXPECT_FALSE(src.reopen_due);
	EXPECT_GE(src.fd, 0);
}

TEST_F(ReadPipe, WriterGoneWithNothingLeftWaitsForTheNextAtOnce)
{
	ssize_t n = -1;
	ASSERT_TRUE(leave_and_come_back(&n));
	EXPECT_EQ(n, 0);
	EXPECT_FALSE(src.reopen_due);
	put("after\0"s);
	EXPECT_EQ(next(), "after");
}

struct failed_reopen_case : named_case {
	std::string left;  // what the writer left unfinished
	std::string first; // the value of the read that sees the end of file
};

class FailedReopen : public ReadPipe,
                     public testing::WithParamInterface<failed_reopen_case> {};

// The reopen fails whether it comes at once or at the next read: -1 is
// left in the record, and the read after that fails.
TEST_P(FailedReopen, LeavesMinusOneAndTheNextReadFails)
{
	const failed_reopen_case &c = GetParam();
	put(c.left);
	close_writer();
	unlink(path.c_str());
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	EXPECT_EQ(next(), c.first);
	if (!c.first.empty()) {
		EXPECT_EQ(read_pipe(&src, area), 0);
	}
	EXPECT_EQ(src.fd, -1);
	EXPECT_EQ(read_pipe(&src, area), -1);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "Reopen pipe: No such file or directory\n"
	          "read pipe: Bad file descriptor\n");
}

INSTANTIATE_TEST_SUITE_P(
    Reopen, FailedReopen,
    testing::Values(failed_reopen_case{{"NothingLeft"}, "", ""},
                    failed_reopen_case{{"UnfinishedMessageLeft"}, "b", "b"}),
    case_name());

class ReadNewer : public ReadPipe {
protected:
	bool read_newer_now()
	{
		std::array<pollfd, 1> polls = {};
		return read_newer({&src, 1}, polls, area);
	}
};

TEST_F(ReadNewer, TakesTheNewestOfWhatCameAfterTheValue)
{
	put("1\0"s);
	EXPECT_EQ(next(), "1");
	put("2\0"s
	    "3\0"s);
	EXPECT_TRUE(read_newer_now());
	EXPECT_EQ(value(), "3");
	EXPECT_EQ(src.dropped, 2); // "1", never sent, and "2"
}

TEST_F(ReadNewer, KeepsTheValueWhenNothingOrOnlyPartCame)
{
	put("1\0"s);
	EXPECT_EQ(next(), "1");
	EXPECT_TRUE(read_newer_now());
	put("2."s);
	EXPECT_TRUE(read_newer_now());
	EXPECT_EQ(value(), "1");
	EXPECT_EQ(src.dropped, 0);
	put("5\0"s);
	EXPECT_EQ(next(), "2.5");
}

TEST_F(ReadNewer, LeavesAWriterThatHasGoneToTheNextRead)
{
	put("1\0"s);
	EXPECT_EQ(next(), "1");
	close_writer();
	const int old_fd = src.fd;
	EXPECT_TRUE(read_newer_now());
	EXPECT_EQ(value(), "1");
	EXPECT_EQ(src.fd, old_fd);
	EXPECT_FALSE(src.reopen_due);
}

// The cycle in which the FIFO was reopened goes on without a value from it:
// what the new writer wrote meanwhile is its next cycle's.
TEST_F(ReadNewer, LeavesASourceReopenedThisCycleToItsNextRead)
{
	ssize_t n = -1;
	ASSERT_TRUE(leave_and_come_back(&n));
	ASSERT_EQ(n, 0);
	EXPECT_TRUE(src.reopened);
	put("new\0"s);
	EXPECT_TRUE(read_newer_now());
	EXPECT_EQ(value(), "");
	EXPECT_EQ(next(), "new");
	EXPECT_FALSE(src.reopened);
}

} // namespace
