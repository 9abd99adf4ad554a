// Unit tests of the device stand-in's command line.
#include "options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "named_case.h"

namespace {

using args = std::vector<std::string>; // after the program's name

// An argv for parse_options whose words live on after the parse, as a
// program's arguments do: the options point into them.
class command_line {
public:
	explicit command_line(const args &given) : words_{"packet_receiver_stub"}
	{
		words_.insert(words_.end(), given.begin(), given.end());
		// The pointers are taken only once words_ is complete: an insertion that reallocates would
		// move the strings, and short ones carry their characters inside themselves.
		for (std::string &word : words_)
			argv_.push_back(word.data());
		// The closing null matches main's argv and is not counted in argc, which comes from
		// words_.
		argv_.push_back(nullptr);
	}
	// A copy's argv_ would still point into the words_ of the object it was copied from.
	command_line(const command_line &) = delete;
	command_line &operator=(const command_line &) = delete;

	parse_result parse(stub_options *out)
	{
		return parse_options(static_cast<int>(words_.size()), argv_.data(),
		                     out);
	}

private:
	args words_;
	std::vector<char *> argv_;
};

// Turns C strings into std::string so that EXPECT_EQ compares characters rather than addresses,
// and gives a null pointer a printable form, since std::string cannot be built from one.
std::string text_of(const char *s)
{
	return s == nullptr ? "(none)" : s;
}

// The cases fill this by position: the base first, then the expected values, and the command line
// last. Swapping the two counts would still compile.
struct run_case : named_case {
	const char *log_path;
	long fail_writes;
	long max_write;
	const char *mount_point;
	args given;
};

class StubCommandLine : public testing::TestWithParam<run_case> {};

TEST_P(StubCommandLine, TakesTheOptionsAsGiven)
{
	const run_case &c = GetParam();
	command_line line(c.given);
	stub_options options;
	// A refused parse ends the test here, as the fields may then be only partly filled.
	ASSERT_EQ(line.parse(&options), parse_result::run);
	EXPECT_EQ(text_of(options.log_path), text_of(c.log_path));
	EXPECT_EQ(options.fail_writes, c.fail_writes);
	EXPECT_EQ(options.max_write, c.max_write);
	EXPECT_EQ(text_of(options.mount_point), text_of(c.mount_point));
}

// Spelled out instead of taken from DEFAULT_MOUNT_POINT, so a changed default fails the cases that
// expect it.
constexpr const char *DEV = "/dev/packet_receiver";

// A repeated option overwrites its field, so 1 then 2 gives 2. The "--" is consumed as the end of
// the options, which lets "-dev" through as a mount point.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, StubCommandLine,
    testing::Values(
        run_case{{"Defaults"}, nullptr, 0, 0, DEV, args{}},
        run_case{{"MountPoint"}, nullptr, 0, 0, "/tmp/dev", args{"/tmp/dev"}},
        run_case{{"Every"},
                 "/tmp/log",
                 3,
                 4,
                 "/tmp/dev",
                 args{"--log", "/tmp/log", "--fail-writes", "3", "--max-write",
                      "4", "/tmp/dev"}},
        run_case{
            {"ValueAfterEquals"}, nullptr, 0, 7, DEV, args{"--max-write=7"}},
        run_case{{"LastOfARepeatedOne"},
                 nullptr,
                 2,
                 0,
                 DEV,
                 args{"--fail-writes", "1", "--fail-writes", "2"}},
        run_case{
            {"NoFailures"}, nullptr, 0, 0, DEV, args{"--fail-writes", "0"}},
        run_case{{"MountPointAfterDoubleDash"},
                 nullptr,
                 0,
                 0,
                 "-dev",
                 args{"--", "-dev"}}),
    case_name());

struct refused_case : named_case {
	args given;
};

class StubBadCommandLine : public testing::TestWithParam<refused_case> {};

TEST_P(StubBadCommandLine, IsBadUsage)
{
	const refused_case &c = GetParam();
	command_line line(c.given);
	stub_options options;
	EXPECT_EQ(line.parse(&options), parse_result::bad_usage);
}

// The counts fail in parse_count: 0 is below the minimum of 1, -1 below 0, and twenty nines
// overflow a 64-bit long. The next three cases get '?' from getopt_long, "-h" because the option
// string names no letters. The last two leave more than one word over.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, StubBadCommandLine,
    testing::Values(refused_case{{"ZeroMaxWrite"}, {"--max-write", "0"}},
                    refused_case{{"NegativeCount"}, {"--fail-writes", "-1"}},
                    refused_case{{"CountWithText"}, {"--max-write", "4k"}},
                    refused_case{{"EmptyCount"}, {"--max-write", ""}},
                    refused_case{{"CountTooLarge"},
                                 {"--fail-writes", "99999999999999999999"}},
                    refused_case{{"MissingValue"}, {"--log"}},
                    refused_case{{"UnknownOption"}, {"--verbose"}},
                    refused_case{{"ShortOption"}, {"-h"}},
                    refused_case{{"TwoMountPoints"}, {"/a", "/b"}},
                    refused_case{{"OptionAfterMountPoint"},
                                 {"/a", "--log", "x"}}),
    case_name());

// Help is returned as soon as the scan reaches it, so it has to come before any mount point: "/a
// --help" would leave two words and be bad usage.
TEST(StubOptionsTest, HelpIsAskedForWhereverItStands)
{
	for (const args &given : {args{"--help"}, args{"--log", "x", "--help"}}) {
		command_line line(given);
		stub_options options;
		// The size, 1 or 3, tells which command line failed.
		EXPECT_EQ(line.parse(&options), parse_result::help) << given.size();
	}
}

// getopt_long keeps its place between calls; every parse starts afresh.
TEST(StubOptionsTest, EachParseStartsFromTheFirstArgument)
{
	command_line first_line({"--max-write", "5", "/a"});
	stub_options first;
	ASSERT_EQ(first_line.parse(&first), parse_result::run);
	command_line second_line({"--max-write", "6", "/b"});
	stub_options second;
	ASSERT_EQ(second_line.parse(&second), parse_result::run);
	// The first parse leaves optind at 3. A second one starting there would see only "/b" and
	// still succeed with the right mount point, but max_write would stay 0.
	EXPECT_EQ(second.max_write, 6);
	EXPECT_STREQ(second.mount_point, "/b");
}

} // namespace
