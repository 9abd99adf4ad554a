// cpu_freq_writer run for real against a simulated cpufreq file.
#include "sandbox.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

using namespace std::string_literals;

// Runs cpu_freq_writer as a child process against a frequency file that the tests write, and takes
// the reader's end of its FIFO to check the messages, the reports on standard error and the way it
// ends. The producer blocks in its open until a reader is there, so a test that expects messages
// or repeated reports has to open the reader first. Bytes from the FIFO gather in the fixture's
// buffer, from which next_message() takes one message per call.
constexpr uid_t NOBODY = 65534;

class Producer : public Sandbox {
protected:
	child &start_producer(const spawn_options &options = {})
	{
		return start_program("cpu_freq_writer", {}, options);
	}

	// The next value message from the FIFO, without its zero byte; empty
	// when none came within timeout.
	std::string next_message(steady_clock::duration timeout = 5s)
	{
		// The deadline is fixed once and each read gets what is left of it, so a message that
		// arrives in pieces does not stretch the wait beyond timeout.
		auto deadline = steady_clock::now() + timeout;
		while (buffered.find('\0') == std::string::npos &&
		       steady_clock::now() < deadline)
			buffered += reader.read_some(deadline - steady_clock::now());
		std::size_t end = buffered.find('\0');
		// On a timeout the bytes read so far stay buffered, and a later call can complete the
		// message.
		if (end == std::string::npos)
			return "";
		std::string message = buffered.substr(0, end);
		// Drops the message with its zero byte and keeps what follows: from "2.400", a zero byte
		// and "4.0", the call returns "2.400" and leaves "4.0".
		buffered.erase(0, end + 1);
		return message;
	}

	// Checks that for a few sample periods the producer prints report, and
	// only that, on standard error, and writes nothing into the FIFO.
	void expect_reports_and_no_messages(child &producer,
	                                    const std::string &report)
	{
		// Without a reader the producer would stay blocked in its open and report nothing.
		ASSERT_TRUE(reader.open(PIPE_TWO));
		ASSERT_TRUE(
		    wait_for("two reports",
		             [&] { return count_of(producer.err(), report) >= 2; }, 5s,
		             {&producer}));
		EXPECT_EQ(reader.read_some(500ms), "");
		const std::string &err = producer.err();
		// Whole copies of the report must account for the full length: two reports of 40 bytes
		// need exactly 80, and any other text makes the sum fall short.
		EXPECT_EQ(count_of(err, report) * report.size(), err.size()) << err;
		EXPECT_EQ(producer.out(), "");
	}

	fifo_reader reader;
	// Bytes read from the FIFO but not yet returned, possibly the start of a further message.
	std::string buffered;
};

TEST_F(Producer, WritesTheReadingAsGhzTextWithAZeroByteEverySecond)
{
	set_cpu_freq("2400000\n");
	child &producer = start_producer();
	// The first sample comes once the reader is there: the periods are
	// counted from the open, so that a late read makes none look short.
	ASSERT_TRUE(wait_blocked_opening(producer));
	auto first = steady_clock::now();
	ASSERT_TRUE(reader.open(PIPE_TWO));
	EXPECT_EQ(next_message(), "2.400"); // the text and its zero byte
	ASSERT_TRUE(wait_for(
	    "the progress line",
	    [&] { return contains(producer.out(), wrote_cpu_freq("2.400")); }, 5s,
	    {&producer}));

	// 4000500 is 4.0005 GHz, halfway between 4.000 and 4.001 at three decimals, so the text shows
	// in which precision the division was done.
	set_cpu_freq("4000500\n");
	std::string message;
	int periods = 0;
	// Samples taken before the file changed may still say 2.400, so up to five messages are read
	// to get past them.
	do {
		message = next_message();
		periods++;
	} while (message == "2.400" && periods < 5);
	EXPECT_EQ(message, "4.001"); // divided in single precision
	EXPECT_EQ(next_message(), "4.001");
	periods++;
	// The first message comes at the open and is not counted, so each counted message stands for
	// one period: two of them after 2.0 s give 1.0 s per sample.
	double per_sample =
	    std::chrono::duration<double>(steady_clock::now() - first).count() /
	    periods;
	EXPECT_GT(per_sample, 0.8);
	EXPECT_LT(per_sample, 2.0);
	// Printed after the write that brought the message.
	EXPECT_TRUE(wait_for(
	    "the progress line of the new reading",
	    [&] { return contains(producer.out(), wrote_cpu_freq("4.001")); }, 5s,
	    {&producer}));
	EXPECT_EQ(producer.err(), "");
}

struct bad_line_case : named_case {
	const char *text; // cppcheck-suppress unusedStructMember
};

class BadLine : public Producer,
                public testing::WithParamInterface<bad_line_case> {};

TEST_P(BadLine, IsReportedAndNothingIsWrittenUntilTheFileRecovers)
{
	set_cpu_freq(GetParam().text);
	child &producer = start_producer();
	expect_reports_and_no_messages(producer, BAD_FREQ_LINE);
	// The producer and its FIFO stay as they are; the first message ever to arrive must be the new
	// reading, so no bad line left anything in the FIFO.
	set_cpu_freq("1800000\n");
	EXPECT_EQ(next_message(), "1.800");
}

// From no line at all, through lines without content, to text that is no number; "-" starts like a
// number but has no digit.
INSTANTIATE_TEST_SUITE_P(Lines, BadLine,
                         testing::Values(bad_line_case{{"EmptyFile"}, ""},
                                         bad_line_case{{"EmptyLine"}, "\n"},
                                         bad_line_case{{"Blanks"}, "   \n"},
                                         bad_line_case{{"NotANumber"}, "n/a\n"},
                                         bad_line_case{{"SignOnly"}, "-\n"}),
                         case_name());

// The helper waits for a second report, so this also shows that a missing file does not end the
// producer.
TEST_F(Producer, MissingFrequencyFileIsReportedEverySecond)
{
	set_cpu_freq("2400000\n");
	remove_cpu_freq();
	child &producer = start_producer();
	expect_reports_and_no_messages(
	    producer, "Failed to open CPU freq file: No such file or directory\n");
}

TEST_F(Producer, UnreadableFrequencyFileIsReportedEverySecond)
{
	// Root may read a file of mode 0000, so the denial shows up just when the producer runs as
	// another user.
	if (!can_switch_users())
		SKIP_OR_FAIL_UNDER_CI(
		    "needs the real root to run the producer as another user");
	set_cpu_freq("2400000\n", 0000);
	// A copy the other user can surely reach.
	ASSERT_EQ(mkdir("/tmp/bin", 0755), 0);
	std::filesystem::copy_file(program_path("cpu_freq_writer"),
	                           "/tmp/bin/cpu_freq_writer");
	spawn_options as_nobody;
	as_nobody.uid = NOBODY;
	child &producer =
	    start("cpu_freq_writer", program_command("/tmp/bin/cpu_freq_writer"),
	          as_nobody);
	expect_reports_and_no_messages(
	    producer, "Failed to open CPU freq file: Permission denied\n");
}

TEST_F(Producer, WithoutAReaderWaitsSilently)
{
	set_cpu_freq("2400000\n");
	child &producer = start_producer();
	ASSERT_TRUE(wait_for("the FIFO", [] { return access(PIPE_TWO, F_OK) == 0; },
	                     5s, {&producer}));
	struct stat st = {};
	ASSERT_EQ(stat(PIPE_TWO, &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0644U); // 0666 less the umask 022
	ASSERT_TRUE(wait_blocked_opening(producer));
	// A producer blocked in its open cannot print, so empty output here is final and not a matter
	// of timing.
	EXPECT_EQ(producer.out(), "");
	EXPECT_EQ(producer.err(), "");
}

TEST_F(Producer, WritesOnlyIntoAFifo)
{
	set_cpu_freq("2400000\n");
	write_file(PIPE_TWO, "");
	child &producer = start_producer();
	ASSERT_TRUE(wait_exit(producer));
	EXPECT_TRUE(exited_with(producer, 1)) << producer.status();
	EXPECT_EQ(producer.err(), NOT_A_FIFO);
	struct stat st = {};
	ASSERT_EQ(stat(PIPE_TWO, &st), 0);
	// The file was made empty, so a size of 0 shows that the producer ended without writing its
	// value there.
	EXPECT_EQ(st.st_size, 0);
}

TEST_F(Producer, FifoThatCannotBeOpenedEndsWithStatus1)
{
	// A directory takes the FIFO's name and cannot be opened for writing, so the producer fails
	// before it needs a frequency file.
	ASSERT_EQ(mkdir(PIPE_TWO, 0755), 0);
	child &producer = start_producer();
	ASSERT_TRUE(wait_exit(producer));
	EXPECT_TRUE(exited_with(producer, 1)) << producer.status();
	EXPECT_EQ(producer.err(),
	          "Failed to open pipeTwo for writing: Is a directory\n");
}

TEST_F(Producer, EndsByBrokenPipeWhenTheReaderLeaves)
{
	set_cpu_freq("2400000\n");
	child &producer = start_producer();
	ASSERT_TRUE(reader.open(PIPE_TWO));
	EXPECT_EQ(next_message(), "2.400");
	reader.close();
	// The end comes with the next write after the reader has left, about one sample period later.
	ASSERT_TRUE(wait_exit(producer, 5s));
	EXPECT_TRUE(killed_by(producer, SIGPIPE)) << producer.status();
}

TEST_F(Producer, WithBrokenPipeIgnoredReportsAndReachesTheNextReader)
{
	set_cpu_freq("2400000\n");
	spawn_options ignoring;
	// An ignored signal stays ignored across exec, so a write without a reader returns an error to
	// the producer instead of killing it.
	ignoring.ignore_sigpipe = true;
	child &producer = start_producer(ignoring);
	ASSERT_TRUE(reader.open(PIPE_TWO));
	EXPECT_EQ(next_message(), "2.400");
	reader.close();
	ASSERT_TRUE(wait_for("two failed writes",
	                     [&] {
		                     return count_of(
		                                producer.err(),
		                                "write to pipeTwo: Broken pipe\n") >= 2;
	                     },
	                     5s, {&producer}));
	// Drops what the first reader left behind, so that the message below can come from the second
	// open alone.
	buffered.clear();
	ASSERT_TRUE(reader.open(PIPE_TWO));
	EXPECT_EQ(next_message(), "2.400");
}

} // namespace
} // namespace e2e
