// Unit tests of the package builders.
#include "package.h"

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "named_case.h"

namespace {

using package_buffer = std::array<char, PACKAGE_SIZE>;

package_buffer package_of(const std::string &text)
{
	package_buffer package = {};
	memcpy(package.data(), text.data(), text.size());
	return package;
}

std::string with_pair(const std::string &start, std::string_view value,
                      int index)
{
	package_buffer package = package_of(start);
	EXPECT_TRUE(build_package(package, value, index));
	return package.data();
}

struct pair_case : named_case {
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
	std::string package = with_pair(std::string(SENDER_FIELD), "2.400", 0);
	EXPECT_EQ(package, "SENDER=0x91 VALUE_ID=0 VALUE=2.400");
	EXPECT_EQ(package.size(), 34U);
}

TEST(BuildPackageTest, PairIsCutAt127Characters)
{
	const std::string fits(109, 'v');
	EXPECT_EQ(with_pair("", fits, 0), " VALUE_ID=0 VALUE=" + fits);

	const std::string too_long(110, 'v');
	std::string package = with_pair("", too_long, 0);
	EXPECT_EQ(package.size(), 127U);
	EXPECT_EQ(package, " VALUE_ID=0 VALUE=" + fits);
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
	package_buffer buffer = package_of(std::string(c.used, 'p'));
	const std::span<char> package(buffer.data(), c.capacity);
	const std::string before = buffer.data();

	bool appended = build_package(package, "2.400", 0);
	EXPECT_EQ(appended, c.fits);
	EXPECT_EQ(std::string(buffer.data()),
	          c.fits ? before + " VALUE_ID=0 VALUE=2.400" : before);
	EXPECT_LT(strlen(buffer.data()), c.capacity);
}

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
	const char *field; // known CRC-32 answers
};

class BuildCrcChecksum : public testing::TestWithParam<crc_case> {};

TEST_P(BuildCrcChecksum, AppendsTheCrc32OfTheTextSoFar)
{
	const crc_case &c = GetParam();
	package_buffer package = package_of(c.text);
	EXPECT_TRUE(build_crc_checksum(package));
	EXPECT_EQ(std::string(package.data()), std::string(c.text) + c.field);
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
	package_buffer package = package_of(std::string(SENDER_FIELD));
	EXPECT_TRUE(build_crc_checksum(package));
	EXPECT_EQ(strlen(package.data()), 26U);
}

TEST(BuildCrcChecksumTest, FieldIsAppendedWholeOrNotAtAll)
{
	for (std::size_t used : {240U, 241U}) {
		package_buffer package = package_of(std::string(used, 'p'));
		bool appended = build_crc_checksum(package);
		EXPECT_EQ(appended, used == 240U) << used;
		EXPECT_EQ(strlen(package.data()), appended ? 255U : used) << used;
	}
}

} // namespace
