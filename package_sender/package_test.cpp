// Unit tests of the package builders.
#include "package.h"

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "named_case.h"

namespace {

using package_buffer = std::array<char, PACKAGE_SIZE>;

// A package whose text so far is text, in buffer.
package package_of(package_buffer *buffer, const std::string &text,
                   std::size_t capacity = PACKAGE_SIZE)
{
	*buffer = {};
	// The copy brings no terminator of its own. The zero after the text comes from the fill above,
	// so text may be at most PACKAGE_SIZE - 1 bytes.
	memcpy(buffer->data(), text.data(), text.size());
	// capacity narrows only the span that the builders see, while the array behind it keeps its
	// full size. The package points into the caller's buffer, which must outlive it.
	return {{buffer->data(), capacity}, text.size()};
}

// Besides returning the text, this checks the rule that a package keeps after every step, so each
// test that reads its result through here checks the terminator too.
std::string text_of(const package &p)
{
	EXPECT_EQ(p.buffer[p.len], '\0');
	// With the check above, this shows that the zero at len is the first one: a stray zero inside
	// the text would make strlen shorter than len.
	EXPECT_EQ(strlen(p.buffer.data()), p.len);
	return {p.buffer.data(), p.len};
}

// Gives the text as a string of its own, because the buffer that the package points into ends with
// this call.
std::string with_pair(const std::string &start, std::string_view value,
                      int index)
{
	package_buffer buffer;
	package p = package_of(&buffer, start);
	// Zero is a success here: an empty value is appended as a pair that carries no bytes of it.
	// Only -1 means that nothing was appended.
	EXPECT_GE(build_package(&p, value, index), 0);
	return text_of(p);
}

struct pair_case : named_case {
	// A view is enough because the cases pass string literals, which live as long as the program.
	// cut_case owns its value instead, since vs() builds it at run time.
	std::string_view value;
	int index;
	const char *expected;
};

class BuildPackage : public testing::TestWithParam<pair_case> {};

TEST_P(BuildPackage, AppendsOnePair)
{
	const pair_case &c = GetParam();
	EXPECT_EQ(with_pair(std::string(SENDER_FIELD), c.value, c.index),
	          std::string(SENDER_FIELD) + c.expected);
}

// Replacement is byte for byte, so the text keeps its length: the five bytes after "c" in
// BlanksAndControlsReplaced give five '_'. An '=' is kept, because without a blank before it the
// text cannot start a new field.
INSTANTIATE_TEST_SUITE_P(
    Pairs, BuildPackage,
    testing::Values(
        pair_case{{"Reading"}, "2.400", 0, " VALUE_ID=0 VALUE=2.400"},
        pair_case{{"LastOneDigitIndex"}, "x", 9, " VALUE_ID=9 VALUE=x"},
        pair_case{{"FirstTwoDigitIndex"}, "x", 10, " VALUE_ID=10 VALUE=x"},
        pair_case{
            {"LargestIndex"}, "x", 2147483647, " VALUE_ID=2147483647 VALUE=x"},
        pair_case{{"EmptyValue"}, "", 3, " VALUE_ID=3 VALUE="},
        pair_case{{"EqualsAndUtf8Kept"},
                  "a=b\xc3\xa9",
                  1,
                  " VALUE_ID=1 VALUE=a=b\xc3\xa9"},
        pair_case{{"BlanksAndControlsReplaced"},
                  "a b\tc\r\n\x01\x1f\x7f",
                  2,
                  " VALUE_ID=2 VALUE=a_b_c_____"},
        pair_case{{"ForgedFieldDefused"},
                  "1 VALUE_ID=1 VALUE=9",
                  0,
                  " VALUE_ID=0 VALUE=1_VALUE_ID=1_VALUE=9"}),
    case_name());

TEST(BuildPackageTest, ExamplePackageIs34Characters)
{
	package_buffer buffer;
	package p = package_of(&buffer, "");
	start_package(&p);
	// The result counts bytes of the value, not of the pair: 5 for "2.400", although the package
	// grows by 23, from 11 to 34.
	EXPECT_EQ(build_package(&p, "2.400", 0), 5);
	EXPECT_EQ(text_of(p), "SENDER=0x91 VALUE_ID=0 VALUE=2.400");
	EXPECT_EQ(p.len, 34U);
}

struct cut_case : named_case {
	std::string value;
	int shown; // bytes of the value in the pair
};

class PairCut : public testing::TestWithParam<cut_case> {};

// With index 0, 109 bytes of a value fit into a pair of 127 characters.
TEST_P(PairCut, CutsAt127CharactersBeforeASplitCharacter)
{
	const cut_case &c = GetParam();
	// Starting empty leaves room for the longest pair, so the cut at 127 is the only limit at work
	// and not the buffer's size.
	package_buffer buffer;
	package p = package_of(&buffer, "");
	EXPECT_EQ(build_package(&p, c.value, 0), c.shown);
	EXPECT_EQ(text_of(p), " VALUE_ID=0 VALUE=" + c.value.substr(0, c.shown));
}

// n bytes of 'v', and then tail.
std::string vs(std::size_t n, const std::string &tail = "")
{
	return std::string(n, 'v') + tail;
}

// The prefix takes 18 characters, leaving 109. With 107 'v' and a three-byte character, two of its
// bytes would fit, so the cut goes back to 107. In Latin1, the second \xe9 does not continue the
// first, so no character is split and all 109 bytes stay.
INSTANTIATE_TEST_SUITE_P(
    Cuts, PairCut,
    testing::Values(
        cut_case{{"Fits"}, vs(108, "v"), 109},
        cut_case{{"OneTooMany"}, vs(108, "vv"), 109},
        cut_case{{"TwoByteCharacterSplit"}, vs(108, "\xc3\xa9"), 108},
        cut_case{{"TwoByteCharacterWhole"}, vs(107, "\xc3\xa9x"), 109},
        cut_case{
            {"ThreeByteCharacterSplitAfterOne"}, vs(108, "\xe2\x82\xac"), 108},
        cut_case{
            {"ThreeByteCharacterSplitAfterTwo"}, vs(107, "\xe2\x82\xac"), 107},
        cut_case{{"FourByteCharacterSplitAfterThree"},
                 vs(106, "\xf0\x9f\x98\x80"),
                 106},
        // Bytes that are not UTF-8 are cut where they are.
        cut_case{{"LoneLeadByteBeforeAscii"}, vs(108, "\xc3x"), 109},
        cut_case{{"StrayContinuationBytes"}, vs(108, "\xa9\xa9"), 109},
        cut_case{{"Latin1"}, vs(108, "\xe9\xe9"), 109}),
    case_name());

struct blank_case : named_case {
	std::string value;
	std::string shown; // the value as the pair carries it
};

class Blanks : public testing::TestWithParam<blank_case> {};

// What a receiver that decodes the package as UTF-8, or as Latin-1, would
// split on becomes '_', byte for byte, so a value keeps its length.
TEST_P(Blanks, EveryByteThatCouldSplitTheValueBecomesAnUnderscore)
{
	const blank_case &c = GetParam();
	package_buffer buffer;
	package p = package_of(&buffer, "");
	EXPECT_EQ(build_package(&p, c.value, 0), static_cast<int>(c.shown.size()));
	EXPECT_EQ(text_of(p), " VALUE_ID=0 VALUE=" + c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, Blanks,
    testing::Values(
        blank_case{{"NextLine"}, "a\xc2\x85z", "a__z"},
        blank_case{{"NoBreakSpace"}, "a\xc2\xa0z", "a__z"},
        blank_case{{"OghamSpaceMark"}, "a\xe1\x9a\x80z", "a___z"},
        blank_case{{"EnQuad"}, "a\xe2\x80\x80z", "a___z"},
        blank_case{{"HairSpace"}, "a\xe2\x80\x8az", "a___z"},
        blank_case{{"LineSeparator"}, "a\xe2\x80\xa8z", "a___z"},
        blank_case{{"ParagraphSeparator"}, "a\xe2\x80\xa9z", "a___z"},
        blank_case{{"NarrowNoBreakSpace"}, "a\xe2\x80\xafz", "a___z"},
        blank_case{{"MediumMathematicalSpace"}, "a\xe2\x81\x9fz", "a___z"},
        blank_case{{"IdeographicSpace"}, "a\xe3\x80\x80z", "a___z"},
        // Their neighbours are no white space.
        blank_case{{"ZeroWidthSpaceKept"}, "\xe2\x80\x8b", "\xe2\x80\x8b"},
        blank_case{{"HyphenationPointKept"}, "\xe2\x80\xa7", "\xe2\x80\xa7"},
        blank_case{{"IdeographicCommaKept"}, "\xe3\x80\x81", "\xe3\x80\x81"},
        blank_case{{"RawNextLine"}, "a\x85z", "a_z"},
        blank_case{{"RawNoBreakSpace"}, "a\xa0z", "a_z"},
        blank_case{
            {"Latin1WordWithNoBreakSpace"}, "\xe9t\xe9\xa0", "\xe9t\xe9_"},
        // A character that holds 0x85 or 0xa0 as a continuation is kept.
        blank_case{{"AGraveKept"}, "\xc3\xa0", "\xc3\xa0"},
        blank_case{{"ARingKept"}, "\xc3\x85", "\xc3\x85"},
        blank_case{{"EllipsisKept"}, "\xe2\x80\xa6", "\xe2\x80\xa6"},
        // Not UTF-8: no character holds the byte.
        blank_case{{"OverlongSpace"}, "\xc0\xa0", "\xc0_"},
        blank_case{{"OverlongNoBreakSpace"}, "\xe0\x82\xa0", "\xe0\x82_"},
        blank_case{{"LeadByteBeforeABlank"}, "\xc2 z", "\xc2_z"},
        // The value ends inside a sequence.
        blank_case{{"TruncatedLineSeparatorKept"}, "a\xe2\x80", "a\xe2\x80"},
        blank_case{{"TruncatedAtNoBreakSpaceLead"}, "a\xc2", "a\xc2"},
        blank_case{{"TruncatedBeforeAContinuationA0"}, "a\xe3\xa0", "a\xe3_"},
        // The pair's cut at 109 bytes of the value: a white-space
        // character that it would split is not in the pair at all; one that
        // fits whole is cleaned whole.
        blank_case{{"SplitByTheCut"},
                   std::string(108, 'v') + "\xe2\x80\xa8",
                   std::string(108, 'v')},
        blank_case{{"WholeBeforeTheCut"},
                   std::string(107, 'v') + "\xc2\xa0z",
                   std::string(107, 'v') + "__"},
        blank_case{{"LastByteBeforeTheCutIsAContinuation"},
                   std::string(108, 'v') + "\xa0\xa0",
                   std::string(108, 'v') + "_"}),
    case_name());

// The pair that is placed, cut before a split character, is the one that
// must fit: one byte shorter than the cut at 127, it fits where that would
// not.
TEST(BuildPackageTest, PairCutBeforeACharacterFitsByItsOwnLength)
{
	package_buffer buffer;
	package p = package_of(&buffer, std::string(PACKAGE_SIZE - 1 - 126, 'p'));
	EXPECT_EQ(build_package(&p, vs(108, "\xc3\xa9"), 0), 108);
	EXPECT_EQ(p.len, PACKAGE_SIZE - 1);
}

struct fit_case : named_case {
	std::size_t used; // package length before the append
	std::size_t capacity;
	bool fits;
};

class WholeFieldRule : public testing::TestWithParam<fit_case> {};

// " VALUE_ID=0 VALUE=2.400" is 23 characters.
TEST_P(WholeFieldRule, PairIsAppendedWholeOrNotAtAll)
{
	const fit_case &c = GetParam();
	package_buffer buffer;
	package p = package_of(&buffer, std::string(c.used, 'p'), c.capacity);
	// Taken before the append, so that a refused pair can be shown to leave both the text and its
	// length unchanged.
	const std::string before = text_of(p);

	EXPECT_EQ(build_package(&p, "2.400", 0), c.fits ? 5 : -1);
	EXPECT_EQ(text_of(p), c.fits ? before + " VALUE_ID=0 VALUE=2.400" : before);
	// Strictly less, because the terminating zero needs a byte inside the capacity as well.
	EXPECT_LT(p.len, c.capacity);
}

// The text and its zero must both fit: 232 + 23 + 1 is exactly 256, and 233 is one too many. The
// small buffers put the same edge at 24 and 23, which shows that the limit is the span's size and
// not PACKAGE_SIZE.
INSTANTIATE_TEST_SUITE_P(
    NearlyFull, WholeFieldRule,
    testing::Values(fit_case{{"LastThatFits"}, 232, PACKAGE_SIZE, true},
                    fit_case{{"OneTooMany"}, 233, PACKAGE_SIZE, false},
                    fit_case{{"FiveLeft"}, 250, PACKAGE_SIZE, false},
                    fit_case{{"Full"}, 255, PACKAGE_SIZE, false},
                    fit_case{{"SmallBufferFits"}, 0, 24, true},
                    fit_case{{"SmallBufferTooSmall"}, 0, 23, false}),
    case_name());

struct crc_case : named_case {
	const char *text;
	// Includes the leading blank, which is not part of the checksummed text: the CRC covers only
	// what stood before the field.
	const char *field; // known CRC-32 answers
};

class BuildCrcChecksum : public testing::TestWithParam<crc_case> {};

TEST_P(BuildCrcChecksum, AppendsTheCrc32OfTheTextSoFar)
{
	const crc_case &c = GetParam();
	package_buffer buffer;
	package p = package_of(&buffer, c.text);
	EXPECT_TRUE(build_crc_checksum(&p));
	EXPECT_EQ(text_of(p), std::string(c.text) + c.field);
}

INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, BuildCrcChecksum,
    testing::Values(
        crc_case{{"CheckValue"}, "123456789", " CRC=0xCBF43926"},
        crc_case{{"BareSenderField"}, "SENDER=0x91", " CRC=0xB2981173"},
        crc_case{{"TwoPairs"},
                 "SENDER=0x91 VALUE_ID=0 VALUE=2.400 VALUE_ID=1 VALUE=1.7",
                 " CRC=0x81B47527"},
        crc_case{{"ZeroFilledToEightDigits"},
                 "SENDER=0x91 VALUE_ID=0 VALUE=52",
                 " CRC=0x068F6877"}),
    case_name());

TEST(BuildCrcChecksumTest, FieldOnTheSenderFieldMakes26Characters)
{
	package_buffer buffer;
	package p = package_of(&buffer, "");
	start_package(&p);
	EXPECT_TRUE(build_crc_checksum(&p));
	EXPECT_EQ(text_of(p).size(), 26U);
}

TEST(BuildCrcChecksumTest, FieldIsAppendedWholeOrNotAtAll)
{
	// The field is 15 characters, so 240 + 15 = 255 still leaves room for the zero, while 241 does
	// not and must stay at 241.
	for (std::size_t used : {240U, 241U}) {
		package_buffer buffer;
		package p = package_of(&buffer, std::string(used, 'p'));
		bool appended = build_crc_checksum(&p);
		EXPECT_EQ(appended, used == 240U) << used;
		EXPECT_EQ(text_of(p).size(), appended ? 255U : used) << used;
	}
}

} // namespace
