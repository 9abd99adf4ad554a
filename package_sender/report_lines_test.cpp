// Unit tests of the report lines: the numbers a signal handler formats, the
// cut at a full buffer, and the write to standard error.
#include "report_lines.h"

#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "named_case.h"

namespace {

struct number_case : named_case {
	long number; // cppcheck-suppress unusedStructMember
};

class Number : public testing::TestWithParam<number_case> {};

TEST_P(Number, IsItsDecimalDigits)
{
	std::array<char, 64> text;
	report r = {text.data(), text.size(), 0};
	put(&r, GetParam().number);
	EXPECT_EQ(std::string(r.text, r.len), std::to_string(GetParam().number));
}

// The most negative number has no positive counterpart: its digits must
// come out without an overflow.  A long is 64 bits here, 32 on armhf.
INSTANTIATE_TEST_SUITE_P(
    ReportLines, Number,
    testing::Values(number_case{{"Zero"}, 0}, number_case{{"OneDigit"}, 7},
                    number_case{{"Negative"}, -7}, number_case{{"Tens"}, 10},
                    number_case{{"Largest"}, LONG_MAX},
                    number_case{{"MostNegative"}, LONG_MIN}),
    case_name());

TEST(ReportLines, PartsOfALineAreJoined)
{
	std::array<char, 64> text;
	report r = {text.data(), text.size(), 0};
	put_line(&r, "Source ", 3, ": value after ", 42L, " s\n");
	EXPECT_EQ(std::string(r.text, r.len), "Source 3: value after 42 s\n");
}

// A full buffer cuts what does not fit and never writes past its end: the
// parts after the cut, and a formatted line, which also keeps the room of
// its terminating zero.
TEST(ReportLines, WhatDoesNotFitIsCut)
{
	std::array<char, 12> text;
	text.fill('#');
	report r = {text.data(), 8, 0};
	put_line(&r, "Source ", 12345, ": dropped");
	EXPECT_EQ(std::string(r.text, r.len), "Source 1");
	put(&r, -1L);
	EXPECT_EQ(r.len, 8U);

	report f = {text.data(), 8, 0};
	add_line(&f, "Source %d: value cut to %zu bytes\n", 12, std::size_t{3});
	EXPECT_EQ(std::string(f.text, f.len), "Source ");
	EXPECT_EQ(std::string(text.data() + 8, 4), "####");
}

// Standard error on a pipe for one test, given back at its end.
class StandardError : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(pipe2(ends_.data(), O_CLOEXEC | O_NONBLOCK), 0);
		saved_ = dup(STDERR_FILENO);
		ASSERT_NE(saved_, -1);
		ASSERT_EQ(dup2(ends_[1], STDERR_FILENO), STDERR_FILENO);
	}
	void TearDown() override
	{
		dup2(saved_, STDERR_FILENO);
		close(saved_);
		close(ends_[0]);
		close(ends_[1]);
	}
	std::string written()
	{
		std::string text;
		std::array<char, 256> chunk;
		for (ssize_t n; (n = read(ends_[0], chunk.data(), chunk.size())) > 0;)
			text.append(chunk.data(), static_cast<std::size_t>(n));
		return text;
	}

	std::array<int, 2> ends_ = {-1, -1};
	int saved_ = -1;
};

TEST_F(StandardError, LinesAreWrittenWholeAndTheBufferEmptied)
{
	std::array<char, 128> text;
	report r = {text.data(), text.size(), 0};
	add_line(&r, "Source %d: value cut to %zu bytes\n", 1, std::size_t{127});
	put_line(&r, "Source ", 0, ": waiting on '/tmp/a' for ", 10, " s\n");
	flush_lines(&r);
	EXPECT_EQ(r.len, 0U);
	EXPECT_EQ(written(), "Source 1: value cut to 127 bytes\n"
	                     "Source 0: waiting on '/tmp/a' for 10 s\n");
}

// A standard error that takes nothing loses the lines, and the collector
// goes on: the buffer is emptied, not kept to grow.
TEST_F(StandardError, AFailedWriteEmptiesTheBuffer)
{
	const int devnull_ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_NE(devnull_ro, -1);
	ASSERT_EQ(dup2(devnull_ro, STDERR_FILENO), STDERR_FILENO);
	close(devnull_ro);
	std::array<char, 64> text;
	report r = {text.data(), text.size(), 0};
	put_line(&r, "Error reading from pipe\n");
	flush_lines(&r);
	EXPECT_EQ(r.len, 0U);
}

TEST(ReportLines, ErrorTextIsUntranslatedAndNeverNull)
{
	EXPECT_STREQ(error_text(ENOENT), "No such file or directory");
	EXPECT_STREQ(error_text(123456), "Unknown error");
}

} // namespace
