// Unit tests of the reporting policy on a clock the test moves.
#include "report_policy.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "named_case.h"

namespace {

constexpr std::int64_t MS = 1'000'000;

// One step of a run: n occurrences at at_ms (n > 0), a check for a due
// line (n == 0), or the end (n < 0).
struct step {
	std::int64_t at_ms;
	long n;
};

constexpr long CHECK = 0;
constexpr long END = -1;

// The lines a run of steps gives, in one text: "at T: once N" for an
// at-once line, "at T: N in S s" for a summary line.
std::string lines_of(const std::vector<step> &steps)
{
	summary s = NO_SUMMARY;
	std::string text;
	auto put = [&text](std::int64_t at, const summary_line &l) {
		if (l.count != 0)
			text += "at " + std::to_string(at) + ": " +
			        std::to_string(l.count) + " in " +
			        std::to_string(l.seconds) + " s; ";
	};
	for (const step &one : steps) {
		const std::int64_t now = one.at_ms * MS;
		if (one.n == CHECK) {
			put(one.at_ms, take_due(&s, now));
		} else if (one.n == END) {
			put(one.at_ms, take_rest(&s, now));
		} else {
			summary_line before = {};
			constexpr std::int64_t NEVER =
			    std::numeric_limits<std::int64_t>::max();
			std::int64_t next_due = NEVER;
			const bool had_pending = has_pending(s);
			const bool at_once =
			    count_occurrences(&s, now, one.n, &before, &next_due);
			// A count that makes a summary due tells when.
			EXPECT_EQ(next_due, had_pending ? NEVER : due_at(s))
			    << "at " << one.at_ms;
			put(one.at_ms, before);
			if (at_once)
				text += "at " + std::to_string(one.at_ms) + ": once " +
				        std::to_string(one.n) + "; ";
		}
	}
	return text;
}

struct summary_case : named_case {
	std::vector<step> steps; // cppcheck-suppress unusedStructMember
	std::string lines;       // cppcheck-suppress unusedStructMember
};

class Summaries : public testing::TestWithParam<summary_case> {};

TEST_P(Summaries, GiveAtMostOneLineAMinuteAndCountEveryOccurrence)
{
	EXPECT_EQ(lines_of(GetParam().steps), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, Summaries,
    testing::Values(
        summary_case{{"FirstOccurrenceAtOnce"}, {{5, 3}}, "at 5: once 3; "},
        summary_case{{"NothingDueBeforeAMinute"},
                     {{0, 1}, {200, 2}, {59999, 4}, {59999, CHECK}},
                     "at 0: once 1; "},
        summary_case{{"DueAtTheMinute"},
                     {{0, 1}, {200, 2}, {400, 4}, {60000, CHECK}},
                     "at 0: once 1; at 60000: 6 in 60 s; "},
        summary_case{{"OneLineAMinuteWhileItGoesOn"},
                     {{0, 1},
                      {30000, 2},
                      {60000, CHECK},
                      {60001, CHECK},
                      {89000, 5},
                      {119999, CHECK},
                      {120000, CHECK}},
                     "at 0: once 1; at 60000: 2 in 60 s; "
                     "at 120000: 5 in 60 s; "},
        summary_case{{"SecondsSinceTheLastLineWhenCheckedLate"},
                     {{0, 1}, {1000, 1}, {61999, CHECK}},
                     "at 0: once 1; at 61999: 1 in 61 s; "},
        summary_case{{"NoLineWithNothingCounted"},
                     {{0, 1}, {60000, CHECK}, {120000, CHECK}, {130000, END}},
                     "at 0: once 1; "},
        summary_case{{"QuietForAMinuteStartsAgainAtOnce"},
                     {{0, 1}, {10000, 2}, {60000, CHECK}, {70000, 7}},
                     "at 0: once 1; at 60000: 2 in 60 s; at 70000: once 7; "},
        summary_case{{"NotQuietJustUnderAMinute"},
                     {{0, 1}, {10000, 2}, {60000, CHECK}, {69999, 7}},
                     "at 0: once 1; at 60000: 2 in 60 s; "},
        summary_case{{"UnwrittenCountBeforeAStartAgain"},
                     {{0, 1}, {10000, 2}, {70000, 7}},
                     "at 0: once 1; at 70000: 2 in 70 s; at 70000: once 7; "},
        summary_case{{"RestWrittenAtTheEndWhetherDueOrNot"},
                     {{0, 1}, {200, 3}, {400, 3}, {1500, END}, {1600, END}},
                     "at 0: once 1; at 1500: 6 in 1 s; "}),
    case_name());

// The lines a wait gives while it is checked every 100 ms up to until_ms,
// then its end: "T" for a waiting line at T ms, "after S" for the value.
std::string wait_lines(std::int64_t until_ms)
{
	wait_state w = {};
	begin_turn(&w, 0);
	std::string text;
	for (std::int64_t t = 0; t <= until_ms; t += 100) {
		begin_turn(&w, t * MS); // more turns without a value: the same wait
		if (take_wait_line(&w, t * MS))
			text += std::to_string(t) + " ";
	}
	return text + "after " + std::to_string(end_wait(&w, until_ms * MS));
}

struct wait_case : named_case {
	std::int64_t until_ms;
	std::string lines; // cppcheck-suppress unusedStructMember
};

class Waits : public testing::TestWithParam<wait_case> {};

TEST_P(Waits, AreReportedAt10sOneMinuteTenMinutesThenEachHour)
{
	EXPECT_EQ(wait_lines(GetParam().until_ms), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, Waits,
    testing::Values(
        wait_case{{"ShortWaitUnreported"}, 9900, "after -1"},
        wait_case{{"At10s"}, 10000, "10000 after 10"},
        wait_case{{"OnceUntilAMinute"}, 59900, "10000 after 59"},
        wait_case{{"AtAMinute"}, 60000, "10000 60000 after 60"},
        wait_case{{"AtTenMinutes"}, 600000, "10000 60000 600000 after 600"},
        wait_case{{"EachHour"},
                  7200000,
                  "10000 60000 600000 3600000 7200000 after 7200"}),
    case_name());

TEST(Waits, EndWithAValueAndTheNextTurnStartsAnother)
{
	wait_state w = {};
	begin_turn(&w, 0);
	ASSERT_TRUE(take_wait_line(&w, 10 * SECOND_NS));
	EXPECT_EQ(end_wait(&w, 12 * SECOND_NS), 12);
	begin_turn(&w, 13 * SECOND_NS);
	EXPECT_FALSE(take_wait_line(&w, 22 * SECOND_NS));
	EXPECT_TRUE(take_wait_line(&w, 23 * SECOND_NS));
	EXPECT_EQ(end_wait(&w, 23 * SECOND_NS), 10);
}

TEST(Waits, NoneBetweenTurns)
{
	wait_state w = {};
	begin_turn(&w, 0);
	EXPECT_EQ(end_wait(&w, SECOND_NS), -1);
	EXPECT_FALSE(take_wait_line(&w, 100 * SECOND_NS));
}

} // namespace
