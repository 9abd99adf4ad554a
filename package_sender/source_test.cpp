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
            {"CarriageReturnEndsAMessage"}, {"a\rb\n"s}, {{"b", 2}}, ""},
        framing_case{{"CarriageReturnLines"},
                     {"1\r2\r"s, "3\r"s},
                     {{"2", 2}, {"3", 1}},
                     ""},
        // The "\n" of "\r\n" ends an empty message, which is no value.
        framing_case{{"CarriageReturnLineFeedIsOneEnd"},
                     {"1\r\n2\r\n"s},
                     {{"2", 2}},
                     ""},
        framing_case{
            {"EmptyMessagesSkipped"}, {"\0\n\r\n\0x\0\0"s}, {{"x", 1}}, ""},
        framing_case{{"OnlyEmptyMessages"}, {"\0\n\r\n"s}, {{"", 0}}, ""},
        framing_case{{"SplitAcrossReads"},
                     {"2.4"s, "00\0"s},
                     {{"", 0}, {"2.400", 1}},
                     ""},
        framing_case{{"LineEndSplitAcrossReads"},
                     {"7\r"s, "\n8\n"s},
                     {{"7", 1}, {"8", 1}},
                     ""},
        framing_case{{"TailHeld"}, {"a\0par"s}, {{"a", 1}}, "par"},
        framing_case{{"TailJoinedThenNewer"},
                     {"a\0b"s, "c\0d\0"s},
                     {{"a", 1}, {"d", 2}},
                     ""},
        framing_case{{"Longest"}, {xs(127) + "\0"s}, {{xs(127), 1}}, ""},
        framing_case{{"LongestLineEndAcrossReads"},
                     {xs(127) + "\r", "\nok\n"s},
                     {{xs(127), 1}, {"ok", 1}},
                     ""},
        framing_case{{"LongestHeldUnfinished"}, {xs(127)}, {{"", 0}}, xs(127)},
        framing_case{{"LongestHeldThenOneMore"},
                     {xs(127), "x"s},
                     {{"", 0}, {xs(127), 1, true}},
                     ""},
        framing_case{
            {"CarriageReturnEndsTheLastMessage"}, {"a\0b\r"s}, {{"b", 2}}, ""},
        framing_case{{"OverlongEndedByACarriageReturn"},
                     {xs(128) + "\rok\r"s},
                     {{"ok", 2}},
                     ""},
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

// Writes, each followed by one read_pipe on a read end that never waits
// (O_NONBLOCK), and the value each read_pipe gives: a read_pipe that reads
// again where it should not finds the FIFO empty and fails.
struct turn_case : named_case {
	std::vector<std::string> writes;
	std::vector<std::string> values;
};

class Turns : public ReadPipe, public testing::WithParamInterface<turn_case> {};

TEST_P(Turns, EachWriteEndsOneTurn)
{
	const turn_case &c = GetParam();
	ASSERT_EQ(fcntl(src.fd, F_SETFL, O_NONBLOCK), 0);
	std::vector<std::string> got;
	for (const std::string &bytes : c.writes) {
		put(bytes);
		got.push_back(next());
	}
	EXPECT_EQ(got, c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Cutting, Turns,
    testing::Values(
        // A writer that never ends a message gives its cut and then no
        // value, turn after turn, instead of holding the cycle.
        turn_case{{"WriterWithoutMessageEnds"},
                  {xs(200), xs(50), xs(300), xs(1)},
                  {xs(127), "", "", ""}},
        turn_case{{"RestEndsThenAValue"},
                  {xs(200), xs(50) + "\nok\n", "next\n"},
                  {xs(127), "ok", "next"}},
        turn_case{{"RestEndsOnlyAtTheNextWrite"},
                  {xs(200), xs(10), "\0ok\0"s},
                  {xs(127), "", "ok"}},
        turn_case{{"NewOverlongMessageInsideTheRest"},
                  {xs(200), "\n" + xs(150)},
                  {xs(127), xs(127)}},
        turn_case{{"CarriageReturnLines"},
                  {"1\r2\r", "3\r", "4\r\n"},
                  {"2", "3", "4"}}),
    case_name());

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

// A writer left an unfinished message, its value, and a new writer came
// before the reopen: the old end sees the new writer's messages, and the
// newest of them replaces the stale one.
TEST_F(ReadNewer, ReadsASourceWhoseReopenIsDueWhereANewWriterWrote)
{
	put("1\0tail"s);
	EXPECT_EQ(next(), "1");
	close_writer();
	const int old_fd = src.fd;
	testing::internal::CaptureStdout();
	EXPECT_EQ(next(), "tail");
	testing::internal::GetCapturedStdout();
	ASSERT_TRUE(src.reopen_due);
	EXPECT_TRUE(read_newer_now()); // no writer yet: the value stands
	EXPECT_EQ(value(), "tail");

	writer_fd = open_writer();
	put("2\0"s
	    "3\0"s);
	EXPECT_TRUE(read_newer_now());
	EXPECT_EQ(value(), "3");
	EXPECT_EQ(src.dropped, 2); // "tail", never sent, and "2"
	EXPECT_TRUE(src.reopen_due);
	EXPECT_EQ(src.fd, old_fd);
	put("4\0"s);
	EXPECT_EQ(next(), "4");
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

// A table of files for sources whose files are made up: its lookups must
// find every source's current file, and no file a source has left, however
// the entries collide and move.
TEST(FileTable, FindsEachSourcesCurrentFileAfterManyMoves)
{
	constexpr int SOURCES = 8;
	std::array<source, SOURCES> sources = {};
	std::array<int, std::size_t{SOURCES} * 2> slots = {};
	file_table t = {sources.data(), slots.data(), slots.size()};
	// Files whose inodes differ only above the bits that pick a slot, but
	// for three: runs of colliding entries, which a source leaves for
	// another run at every move.
	auto ino_of = [](int k, int round) {
		const int n = 1 + k + SOURCES * round;
		return static_cast<ino_t>(n) * 16 + static_cast<ino_t>((k + round) % 3);
	};
	for (int k = 0; k < SOURCES; k++)
		enter_file(&t, k, 1, ino_of(k, 0));
	for (int round = 1; round < 40; round++) {
		// Sources leave their files in an order that changes every round.
		for (int i = 0; i < SOURCES; i++) {
			const int k = (i * 3 + round) % SOURCES;
			enter_file(&t, k, 1, ino_of(k, round));
			EXPECT_EQ(file_source(&t, 1, ino_of(k, round - 1)), -1)
			    << "round " << round << " source " << k;
		}
		for (int k = 0; k < SOURCES; k++)
			ASSERT_EQ(file_source(&t, 1, ino_of(k, round)), k)
			    << "round " << round;
		EXPECT_EQ(file_source(&t, 2, ino_of(0, round)), -1);
	}
}

// Two sources on FIFOs of their own, set up as the collector does.
class Reopen : public testing::Test {
protected:
	void SetUp() override
	{
		char dir_template[] = "reopen_test.XXXXXX";
		ASSERT_NE(mkdtemp(dir_template), nullptr);
		dir = dir_template;
		for (int k = 0; k < 2; k++) {
			paths[k] = dir + "/s" + std::to_string(k);
			ASSERT_EQ(mkfifo(paths[k].c_str(), 0600), 0);
			source &s = sources[k];
			s.path = paths[k].c_str();
			s.files = &table;
			// Read and write ends: the read end does not wait for the
			// writer, and the writer's open needs the reader.
			s.fd = open(s.path, O_RDONLY | O_NONBLOCK);
			ASSERT_GE(s.fd, 0);
			writers[k] = open(s.path, O_WRONLY);
			ASSERT_GE(writers[k], 0);
			ASSERT_EQ(fcntl(s.fd, F_SETFL, 0), 0);
			struct stat st = {};
			ASSERT_EQ(fstat(s.fd, &st), 0);
			enter_file(&table, k, st.st_dev, st.st_ino);
		}
	}

	void TearDown() override
	{
		for (int k = 0; k < 2; k++) {
			if (writers[k] >= 0)
				close(writers[k]);
			if (sources[k].fd >= 0)
				close(sources[k].fd);
			unlink(paths[k].c_str());
		}
		rmdir(dir.c_str());
	}

	// Puts a new file in source 1's place: made by make_file at its path.
	void replace_1(int (*make_file)(const char *from, const char *to))
	{
		ASSERT_EQ(unlink(paths[1].c_str()), 0);
		ASSERT_EQ(make_file(paths[0].c_str(), paths[1].c_str()), 0);
	}

	// Source 1's writer leaves; its read_pipe sees the end of file and
	// reopens.  A writer on the new file is there already, so the open does
	// not wait.
	ssize_t leave_1()
	{
		close(writers[1]);
		writers[1] = -1;
		testing::internal::CaptureStdout();
		const ssize_t n = read_pipe(&sources[1], area);
		testing::internal::GetCapturedStdout();
		return n;
	}

	std::string dir;
	std::array<std::string, 2> paths;
	std::array<source, 2> sources = {};
	std::array<int, 4> slots = {};
	file_table table = {sources.data(), slots.data(), slots.size()};
	std::array<int, 2> writers = {-1, -1};
	std::vector<char> scratch = std::vector<char>(SCRATCH_SIZE);
	std::span<char, SCRATCH_SIZE> area{scratch.data(), SCRATCH_SIZE};
};

TEST_F(Reopen, OntoAnotherSourcesFileIsRefusedAsAFailedReopen)
{
	replace_1([](const char *from, const char *to) { return link(from, to); });
	testing::internal::CaptureStderr();
	const ssize_t n = leave_1();
	const int fd = sources[1].fd;
	// Where the reopen took source 0's FIFO, a read would wait there.
	const ssize_t next = fd == -1 ? read_pipe(&sources[1], area) : 0;
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(n, 0);
	ASSERT_EQ(fd, -1) << "source 1 reads source 0's FIFO";
	EXPECT_EQ(next, -1);
	EXPECT_EQ(err, "Sources 0 and 1 are the same file: '" + paths[0] +
	                   "' and '" + paths[1] +
	                   "'\nread pipe: Bad file descriptor\n");
	// Source 0 keeps its FIFO and its messages.
	ASSERT_EQ(write(writers[0], "a\0", 2), 2);
	EXPECT_EQ(read_pipe(&sources[0], area), 1);
	EXPECT_EQ(file_source(&table, sources[0].dev, sources[0].ino), 0);
}

TEST_F(Reopen, OntoANewFifoOfItsOwnTakesItsEntry)
{
	const ino_t old_ino = sources[1].ino;
	replace_1([](const char *, const char *to) { return mkfifo(to, 0600); });
	// Reader and writer in one: a writer there before the reopen.
	const int new_writer = open(paths[1].c_str(), O_RDWR);
	ASSERT_GE(new_writer, 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(leave_1(), 0);
	writers[1] = new_writer;
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	ASSERT_GE(sources[1].fd, 0);
	struct stat st = {};
	ASSERT_EQ(fstat(sources[1].fd, &st), 0);
	EXPECT_NE(st.st_ino, old_ino);
	EXPECT_EQ(file_source(&table, st.st_dev, st.st_ino), 1);
	EXPECT_EQ(file_source(&table, st.st_dev, old_ino), -1);
	ASSERT_EQ(write(new_writer, "b\0", 2), 2);
	EXPECT_EQ(read_pipe(&sources[1], area), 1);
}

} // namespace
