// Unit tests of the tests' model against the collector's rules, case by
// case as its manual page states them.
#include "model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "named_case.h"

namespace {

using namespace std::string_literals;

// Builds a filler value of exact length, so that the tables can sit right at a limit: xs(127) is
// the longest value kept whole, and xs(128) the shortest that is cut.
std::string xs(std::size_t n)
{
	// The parentheses matter: with braces the compiler would prefer the initializer-list
	// constructor and take n for a character, not a length.
	return std::string(n, 'x');
}

// One read and what the model must say it gave.
struct read_result {
	// May hold zero bytes, so rows that need them use the s suffix; a plain literal would stop at
	// its first zero.
	std::string bytes;
	// Empty when the read completed nothing, in which case count is 0. An earlier read's message
	// is not carried over.
	std::string newest;
	// Empty messages do not count, and an overlong one counts once, in the read where it passes
	// the limit, not again when its end arrives.
	int count;
	bool cut;
};

// Rows are filled by position, the inner braces holding the name for the base, so a change in the
// order of the fields changes the meaning of the whole table.
struct framing_case : named_case {
	std::vector<read_result> reads;
	// A cut-off rest being skipped adds nothing here: after xs(140) the expected number is 0,
	// though no message end has come yet.
	std::size_t held; // after the last read
	// Empty both when the last message was ended and when the stream stands inside a cut-off rest.
	std::string tail; // when the writer then goes
};

class Framing : public testing::TestWithParam<framing_case> {};

// Runs the reads of one row through a single stream, so that what a read leaves unfinished reaches
// the next one. The checks after the loop then look at what remains once the writer is gone.
TEST_P(Framing, ReadByRead)
{
	const framing_case &c = GetParam();
	model::stream s;
	for (const read_result &r : c.reads) {
		const model::framed f = model::frame(&s, r.bytes);
		EXPECT_EQ(f.newest, r.newest) << r.bytes;
		EXPECT_EQ(f.count, r.count) << r.bytes;
		EXPECT_EQ(f.cut, r.cut) << r.bytes;
	}
	// Must come before take_tail, which empties the stream.
	EXPECT_EQ(model::held(s), c.held);
	EXPECT_EQ(model::take_tail(&s), c.tail);
	// Taking the tail has to reset the stream, or a later writer's first message would be joined
	// to the old text.
	EXPECT_EQ(model::held(s), 0U);
}

// In the rows with zero bytes, an octal escape takes up to three digits, so "\0002" is a zero byte
// and then the character 2; written "\02" it would be one byte of value 2. In
// OverlongCutAndItsRestSkipped, 130 bytes give a cut value of 127, the next 50 belong to the same
// message and give nothing, and in the last read "x" and its zero byte only close the rest, so
// that "b" is the one message counted.
INSTANTIATE_TEST_SUITE_P(
    Messages, Framing,
    testing::Values(
        framing_case{
            {"ZeroByteEnds"}, {{"2.400\0"s, "2.400", 1, false}}, 0, ""},
        framing_case{{"NewestOfFive"},
                     {{"1\0002\0003\0004\0005\0"s, "5", 5, false}},
                     0,
                     ""},
        framing_case{{"LineEnds"}, {{"one\ntwo\r\n", "two", 2, false}}, 0, ""},
        // An old Mac line end ends a message too.
        framing_case{
            {"LoneCarriageReturnEnds"}, {{"a\rb\r", "b", 2, false}}, 0, ""},
        // "\r\n" split across reads is still one line end: the "\n" ends
        // an empty message.
        framing_case{{"CarriageReturnThenNewlineInTheNextRead"},
                     {{"7\r", "7", 1, false}, {"\n", "", 0, false}},
                     0,
                     ""},
        framing_case{
            {"EmptyMessagesSkipped"}, {{"\0\n\r\n\r"s, "", 0, false}}, 0, ""},
        framing_case{{"SplitAcrossReadsJoined"},
                     {{"2.4", "", 0, false}, {"00\0"s, "2.400", 1, false}},
                     0,
                     ""},
        framing_case{{"LongestValueWhole"},
                     {{xs(127) + "\n", xs(127), 1, false}},
                     0,
                     ""},
        framing_case{{"OverlongCutAndItsRestSkipped"},
                     {{xs(130), xs(127), 1, true},
                      {xs(50), "", 0, false},
                      {"x\0b\0"s, "b", 1, false}},
                     0,
                     ""},
        // A message of 128 bytes is overlong before its end comes.
        framing_case{{"OverlongAsSoonAsItPassesTheValue"},
                     {{xs(128), xs(127), 1, true}, {"\r", "", 0, false}},
                     0,
                     ""},
        framing_case{{"RestEndsAtCarriageReturn"},
                     {{xs(200) + "\rok\n", "ok", 2, false}},
                     0,
                     ""},
        framing_case{{"UnfinishedHeld"}, {{"a\0bc"s, "a", 1, false}}, 2, "bc"},
        framing_case{{"RestNeverATail"}, {{xs(140), xs(127), 1, true}}, 0, ""},
        framing_case{{"LongestUnfinishedIsATail"},
                     {{xs(127), "", 0, false}},
                     127,
                     xs(127)}),
    case_name());

// One step of a source's turn: a read of bytes, or the end of file.
struct turn_step {
	// When true, bytes is not used, and the step hands the stream's tail to the turn.
	bool end_of_file;
	std::string bytes;
	// True in the last step of a row alone, since the test stops at a step that follows the end of
	// the turn.
	bool over; // the turn is over after it
};

// One turn: the stream's state before it, its steps, and the value it must end with. Fields are
// filled by position, as in the framing table.
struct turn_case : named_case {
	// Decides how the turn starts: xs(130) leaves the stream inside a cut-off rest, while "" or a
	// finished message leaves it with nothing pending.
	std::string before; // read in an earlier turn
	std::vector<turn_step> steps;
	// Kept apart from the turn being over, because a turn can end without a value, as when a read
	// only brings more of a cut-off rest.
	bool has_value;
	std::string value;
	// The messages passed over, the newest not included: "1\n2\n3\n" gives the value 3 and 2
	// dropped.
	int dropped;
	bool cut;
};

class Turn : public testing::TestWithParam<turn_case> {};

// Plays the steps against one stream and one turn, checking after each step whether the turn is
// over, and the value only at the end.
TEST_P(Turn, EndsWhereTheRulesSay)
{
	const turn_case &c = GetParam();
	model::stream s;
	// The result is thrown away on purpose: messages completed here belong to an earlier turn, and
	// only the state left in the stream matters.
	model::frame(&s, c.before);
	// Has to follow the earlier bytes, as the turn notes at its start whether the stream is inside
	// a cut-off rest, and the rule for its end depends on that.
	model::turn t = model::begin_turn(s);
	for (const turn_step &step : c.steps) {
		// An assertion that leaves the test at once, since the further steps of a turn that ended
		// too early would have no meaning.
		ASSERT_FALSE(t.over);
		if (step.end_of_file)
			model::end_of_file_in_turn(&t, &s);
		else
			model::read_in_turn(&t, &s, step.bytes);
		EXPECT_EQ(t.over, step.over) << step.bytes;
	}
	EXPECT_EQ(t.has_value, c.has_value);
	EXPECT_EQ(t.value, c.value);
	EXPECT_EQ(t.dropped, c.dropped);
	EXPECT_EQ(t.cut, c.cut);
}

// The same kind of read can end a turn or not, depending on its start. From a fresh stream, "2.4"
// completes nothing and the turn goes on; after xs(130), 50 more bytes also complete nothing, yet
// the turn ends with no value. In InsideTheRestNewOverlongCut the "\n" closes the old rest, and
// the 127 bytes and "y" after it make 128, a new message that is cut.
INSTANTIATE_TEST_SUITE_P(
    Reads, Turn,
    testing::Values(
        turn_case{{"NewestWithOlderDropped"},
                  "",
                  {{false, "1\n2\n3\n", true}},
                  true,
                  "3",
                  2,
                  false},
        // A short unfinished message's end is on its way: read again.
        turn_case{{"UnfinishedReadAgain"},
                  "",
                  {{false, "2.4", false}, {false, "00\n", true}},
                  true,
                  "2.400",
                  0,
                  false},
        turn_case{{"EmptyMessagesReadAgain"},
                  "",
                  {{false, "\n\r\n", false}, {false, "a\n", true}},
                  true,
                  "a",
                  0,
                  false},
        turn_case{{"OverlongCutEndsTheTurn"},
                  "",
                  {{false, xs(140), true}},
                  true,
                  xs(127),
                  0,
                  true},
        // A writer without message ends: inside the rest, a read that
        // returns bytes ends the turn without a value.
        turn_case{{"InsideTheRestNoValue"},
                  xs(130),
                  {{false, xs(50), true}},
                  false,
                  "",
                  0,
                  false},
        turn_case{{"InsideTheRestCompleteMessageAfterIt"},
                  xs(130),
                  {{false, "xx\nok\n", true}},
                  true,
                  "ok",
                  0,
                  false},
        turn_case{{"InsideTheRestNewOverlongCut"},
                  xs(130),
                  {{false, "\n" + xs(127) + "y", true}},
                  true,
                  xs(127),
                  0,
                  true},
        turn_case{{"InsideTheRestEndOnlyReadsNoValue"},
                  xs(130),
                  {{false, "x\n", true}},
                  false,
                  "",
                  0,
                  false},
        turn_case{{"TailAtEndOfFile"},
                  "",
                  {{false, "ab", false}, {true, "", true}},
                  true,
                  "ab",
                  0,
                  false},
        // With "\r" a message end, a tail never holds one.
        turn_case{{"CarriageReturnIsNoTail"},
                  "ab\r",
                  {{true, "", true}},
                  false,
                  "",
                  0,
                  false},
        turn_case{{"NothingHeldAtEndOfFile"},
                  "",
                  {{true, "", true}},
                  false,
                  "",
                  0,
                  false}),
    case_name());

// Follows the dropped count over several extra reads. The first "1" is the value with 0 dropped;
// "2\n3\n4" completes two messages, so 1 and 2 are dropped and 3 is kept, while 4 waits in the
// stream.
TEST(ReadAgain, NewerMessageReplacesTheValueWhichCountsAsDropped)
{
	model::stream s;
	model::turn t = model::begin_turn(s);
	model::read_in_turn(&t, &s, "1\n");
	model::read_again(&t, &s, "2\n3\n4");
	EXPECT_EQ(t.value, "3");
	EXPECT_EQ(t.dropped, 2);
	// The lone end completes the "4" held from the read before, which replaces 3 and brings the
	// count from 2 to 3.
	model::read_again(&t, &s, "\n");
	EXPECT_EQ(t.value, "4");
	EXPECT_EQ(t.dropped, 3);
	// Bytes that end no message leave the value as it is.
	model::read_again(&t, &s, "5");
	EXPECT_EQ(t.value, "4");
	EXPECT_EQ(t.dropped, 3);
}

struct pair_case : named_case {
	std::string value;
	// Its printed length, a minus sign included, takes room from the value: -12 costs two
	// characters more than 0.
	int index;
	std::string expected;
};

class Pair : public testing::TestWithParam<pair_case> {};

// Checks the cut and the cleaning together, through the finished text of the pair.
TEST_P(Pair, CutAndCleaned)
{
	const pair_case &c = GetParam();
	EXPECT_EQ(model::pair_text(c.value, c.index), c.expected);
}

// With a one-digit index a value has 127 - 18 = 109 bytes of room. So 106 bytes and a three-byte
// character fit exactly, while 108 bytes and a two-byte one would need 110, and the whole
// character is left out. Cleaning puts one "_" for each byte, not for each character, so it never
// changes the length: a three-byte space becomes "___". Some literals are split in two because a
// hex escape takes in all the hex digits that follow it, and "\xa02" would not be the byte A0 and
// a 2.
INSTANTIATE_TEST_SUITE_P(
    Values, Pair,
    testing::Values(
        pair_case{{"Reading"}, "2.400", 0, " VALUE_ID=0 VALUE=2.400"},
        pair_case{{"BlanksAndControls"},
                  "a b\tc\x01\x7f=",
                  3,
                  " VALUE_ID=3 VALUE=a_b_c__="},
        pair_case{{"NegativeIndex"}, "v", -12, " VALUE_ID=-12 VALUE=v"},
        // 18 characters besides the value for indices 0 to 9.
        pair_case{{"CutAtThePair"}, xs(120), 9, " VALUE_ID=9 VALUE=" + xs(109)},
        pair_case{{"CutAtThePairTwoDigits"},
                  xs(120),
                  10,
                  " VALUE_ID=10 VALUE=" + xs(108)},
        pair_case{{"CutBeforeASplitCharacter"},
                  xs(108) + "\xc3\xa9",
                  0,
                  " VALUE_ID=0 VALUE=" + xs(108)},
        pair_case{{"CharacterThatFitsWhole"},
                  xs(106) + "\xe2\x82\xac",
                  0,
                  " VALUE_ID=0 VALUE=" + xs(106) + "\xe2\x82\xac"},
        pair_case{{"CutBeforeASplitFourByteCharacter"},
                  xs(106) + "\xf0\x9f\x98\x80",
                  0,
                  " VALUE_ID=0 VALUE=" + xs(106)},
        pair_case{{"NotUtf8CutWhereItIs"},
                  xs(108) + "\xc3x",
                  0,
                  " VALUE_ID=0 VALUE=" + xs(108) + "\xc3"},
        pair_case{{"NoBreakSpace"},
                  "1\xc2\xa0"
                  "2",
                  0,
                  " VALUE_ID=0 VALUE=1__2"},
        pair_case{{"NextLine"},
                  "1\xc2\x85"
                  "2",
                  0,
                  " VALUE_ID=0 VALUE=1__2"},
        pair_case{{"OghamSpace"}, "\xe1\x9a\x80", 0, " VALUE_ID=0 VALUE=___"},
        pair_case{{"EnQuadToHairSpace"},
                  "\xe2\x80\x80\xe2\x80\x8a",
                  0,
                  " VALUE_ID=0 VALUE=______"},
        pair_case{{"ZeroWidthSpaceIsNoWhiteSpace"},
                  "\xe2\x80\x8b",
                  0,
                  " VALUE_ID=0 VALUE=\xe2\x80\x8b"},
        pair_case{{"LineAndParagraphSeparators"},
                  "\xe2\x80\xa8\xe2\x80\xa9",
                  0,
                  " VALUE_ID=0 VALUE=______"},
        pair_case{{"NarrowAndMathematicalSpaces"},
                  "\xe2\x80\xaf\xe2\x81\x9f",
                  0,
                  " VALUE_ID=0 VALUE=______"},
        pair_case{{"IdeographicSpace"},
                  "a\xe3\x80\x80"
                  "b",
                  0,
                  " VALUE_ID=0 VALUE=a___b"},
        pair_case{
            {"RawBytesOutsideUtf8"}, "\x85x\xa0", 0, " VALUE_ID=0 VALUE=_x_"},
        pair_case{{"ContinuationBytesOfAValidCharacterStay"},
                  "\xc3\xa0\xc3\x85\xe2\x80\xa0",
                  0,
                  " VALUE_ID=0 VALUE=\xc3\xa0\xc3\x85\xe2\x80\xa0"},
        pair_case{{"LeadWithoutItsContinuation"},
                  "\xc2"
                  "a\xa0",
                  0,
                  " VALUE_ID=0 VALUE=\xc2"
                  "a_"},
        // Only a well-formed UTF-8 character holds its bytes: a longer form
        // than the code point needs, a surrogate or a code point past
        // U+10FFFF is bytes of its own, and its 0xA0 or 0x85 is a blank.
        pair_case{{"OverlongTwoByteForm"},
                  "\xc0\xa0\xc1\x85",
                  0,
                  " VALUE_ID=0 VALUE=\xc0_\xc1_"},
        pair_case{{"OverlongThreeByteForm"},
                  "\xe0\x80\xa0",
                  0,
                  " VALUE_ID=0 VALUE=\xe0\x80_"},
        pair_case{{"OverlongNoBreakSpace"},
                  "\xe0\x82\xa0",
                  0,
                  " VALUE_ID=0 VALUE=\xe0\x82_"},
        pair_case{{"OverlongFourByteForm"},
                  "\xf0\x80\x80\xa0\xf0\x8f\xbf\x85",
                  0,
                  " VALUE_ID=0 VALUE=\xf0\x80\x80_\xf0\x8f\xbf_"},
        pair_case{{"Surrogates"},
                  "\xed\xa0\x80\xed\xbf\x85",
                  0,
                  " VALUE_ID=0 VALUE=\xed_\x80\xed\xbf_"},
        pair_case{{"PastTheLastCodePoint"},
                  "\xf4\x90\x80\x80\xf4\x90\x80\xa0",
                  0,
                  " VALUE_ID=0 VALUE=\xf4\x90\x80\x80\xf4\x90\x80_"},
        pair_case{{"WellFormedAtTheEdgesStay"},
                  "\xe0\xa0\xa0\xed\x9f\x85\xee\x80\xa0"
                  "\xf0\x90\x80\xa0\xf4\x8f\xbf\x85",
                  0,
                  " VALUE_ID=0 VALUE=\xe0\xa0\xa0\xed\x9f\x85\xee\x80\xa0"
                  "\xf0\x90\x80\xa0\xf4\x8f\xbf\x85"},
        // The cut still reads a lead byte and its continuation bytes as one
        // character, well-formed or not.
        pair_case{{"CutBeforeASplitOverlongForm"},
                  xs(108) + "\xe0\x80\xa0",
                  0,
                  " VALUE_ID=0 VALUE=" + xs(108)},
        pair_case{{"CutBeforeASplitSurrogate"},
                  xs(107) + "\xed\xa0\x80",
                  0,
                  " VALUE_ID=0 VALUE=" + xs(107)},
        pair_case{{"IllFormedThatFitsWholeIsCleaned"},
                  xs(106) + "\xed\xa0\x80",
                  0,
                  " VALUE_ID=0 VALUE=" + xs(106) + "\xed_\x80"},
        // The cut moves before a white-space character it would split, so
        // that only the bytes carried are cleaned.
        pair_case{{"WhiteSpaceAtTheCut"},
                  xs(107) + "\xe3\x80\x80",
                  0,
                  " VALUE_ID=0 VALUE=" + xs(107)}),
    case_name());

// How many sources with values of a length fit into one package.
struct fit_case : named_case {
	// The length of the value alone; the pair around it adds 18 characters, or 19 from index 10
	// on.
	std::size_t value_length;
	int fit;
};

class Fit : public testing::TestWithParam<fit_case> {};

// Offers pairs to a package that already holds the sender field and counts those accepted.
TEST_P(Fit, SourcesInOnePackage)
{
	const fit_case &c = GetParam();
	std::string package(model::SENDER_FIELD);
	int fitted = 0;
	// Goes on after a refusal, with more tries than any row expects to fit, so a pair accepted
	// beyond the limit shows up in the count.
	for (int k = 0; k < 20; k++)
		fitted += model::append_field(&package,
		                              model::pair_text(xs(c.value_length), k))
		              ? 1
		              : 0;
	EXPECT_EQ(fitted, c.fit);
	// Holds whatever the count is: one character of the buffer stays free for the closing zero.
	EXPECT_LE(package.size(), model::PACKAGE_SIZE - 1);
}

// After the sender field's 11 characters, 244 of the 255 are left. One-character values take 19
// each for indices 0 to 9, 190 in all, and the remaining 54 hold two more of 20, which makes 12.
// Five-character values take 23 each, so ten use 230, and the 14 left are too few for another. The
// CRC field is not counted here.
INSTANTIATE_TEST_SUITE_P(Packages, Fit,
                         testing::Values(fit_case{{"OneCharacter"}, 1, 12},
                                         fit_case{{"Five"}, 5, 10},
                                         fit_case{{"Ten"}, 10, 8},
                                         fit_case{{"Twenty"}, 20, 6},
                                         fit_case{{"Fifty"}, 50, 3},
                                         fit_case{{"Hundred"}, 100, 2}),
                         case_name());

// Fills a package to its last character: 11 for the sender, 127 and 98 for the first two pairs
// make 236, leaving 19. The pair with two bytes of value needs 20 and is refused; the one with a
// single byte needs 19 and fits.
TEST(Package, FullLeavesOutAWholePairAndAShorterOneStillFits)
{
	std::string package(model::SENDER_FIELD);
	EXPECT_EQ((model::PACKAGE_SIZE - 1) - package.size(), 244U);
	// Asserted, since the sums below hold only if both of these pairs went in.
	ASSERT_TRUE(model::append_field(&package, model::pair_text(xs(109), 0)));
	ASSERT_TRUE(model::append_field(&package, model::pair_text(xs(80), 1)));
	const std::string before = package;
	EXPECT_FALSE(model::append_field(&package, model::pair_text(xs(2), 2)));
	// A refused field must leave the text untouched, with no part of it appended.
	EXPECT_EQ(package, before);
	EXPECT_TRUE(model::append_field(&package, model::pair_text(xs(1), 3)));
	EXPECT_EQ(package.size(), model::PACKAGE_SIZE - 1);
}

TEST(Package, CrcField)
{
	// CRC-32 of "123456789" is CBF43926.
	EXPECT_EQ(model::crc_field("123456789"), " CRC=0xCBF43926");
	std::string package(model::SENDER_FIELD);
	// The sender's 11 characters and the field's 15 make 26, but a room of 26 allows 25, the last
	// place being for the zero. A room of 27 is the smallest that works.
	EXPECT_FALSE(model::append_field(&package, model::crc_field(package), 26));
	// Relies on the refusal above having changed nothing, as both the length and the CRC are taken
	// from the package again.
	EXPECT_TRUE(model::append_field(&package, model::crc_field(package), 27));
}

} // namespace
