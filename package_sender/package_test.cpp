#include "package.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

std::string with_pair(const std::string &start, const char *value, int index)
{
	char package[PACKAGE_SIZE];
	snprintf(package, sizeof package, "%s", start.c_str());
	EXPECT_TRUE(build_package(package, sizeof package, value, index));
	return package;
}

struct pair_case {
	const char *name;
	const char *value;
	int index;
	const char *expected;
};

void PrintTo(const pair_case &c, std::ostream *os)
{
	*os << c.name;
}

class BuildPackage : public testing::TestWithParam<pair_case> {};

TEST_P(BuildPackage, AppendsOnePair)
{
	const pair_case &c = GetParam();
	EXPECT_EQ(with_pair(SENDER_FIELD, c.value, c.index),
	          std::string(SENDER_FIELD) + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, BuildPackage,
    testing::Values(
        pair_case{"Reading", "2.400", 0, " VALUE_ID=0 VALUE=2.400"},
        pair_case{"LastOneDigitIndex", "x", 9, " VALUE_ID=9 VALUE=x"},
        pair_case{"FirstTwoDigitIndex", "x", 10, " VALUE_ID=10 VALUE=x"},
        pair_case{"EmptyValue", "", 3, " VALUE_ID=3 VALUE="},
        pair_case{"EqualsAndUtf8Kept", "a=b\xc3\xa9", 1,
                  " VALUE_ID=1 VALUE=a=b\xc3\xa9"},
        pair_case{"BlanksAndControlsReplaced", "a b\tc\r\n\x01\x1f\x7f", 2,
                  " VALUE_ID=2 VALUE=a_b_c_____"},
        pair_case{"ForgedFieldDefused", "1 VALUE_ID=1 VALUE=9", 0,
                  " VALUE_ID=0 VALUE=1_VALUE_ID=1_VALUE=9"}),
    [](const testing::TestParamInfo<pair_case> &info) {
	    return info.param.name;
    });

TEST(BuildPackageTest, ExamplePackageIs34Characters)
{
	std::string package = with_pair(SENDER_FIELD, "2.400", 0);
	EXPECT_EQ(package, "SENDER=0x91 VALUE_ID=0 VALUE=2.400");
	EXPECT_EQ(package.size(), 34U);
}

TEST(BuildPackageTest, PairIsCutAt127Characters)
{
	const std::string fits(109, 'v');
	EXPECT_EQ(with_pair("", fits.c_str(), 0), " VALUE_ID=0 VALUE=" + fits);

	const std::string too_long(110, 'v');
	std::string package = with_pair("", too_long.c_str(), 0);
	EXPECT_EQ(package.size(), 127U);
	EXPECT_EQ(package, " VALUE_ID=0 VALUE=" + fits);
}

struct fit_case {
	std::size_t used;  // package length before the append
	bool fits;
};

void PrintTo(const fit_case &c, std::ostream *os)
{
	*os << c.used;
}

class WholeFieldRule : public testing::TestWithParam<fit_case> {};

// " VALUE_ID=0 VALUE=2.400" is 23 characters; 255 are free in 256 bytes.
TEST_P(WholeFieldRule, PairIsAppendedWholeOrNotAtAll)
{
	const fit_case &c = GetParam();
	char package[PACKAGE_SIZE];
	memset(package, 'p', c.used);
	package[c.used] = '\0';
	const std::string before = package;

	bool appended = build_package(package, sizeof package, "2.400", 0);
	EXPECT_EQ(appended, c.fits);
	if (c.fits)
		EXPECT_EQ(std::string(package), before + " VALUE_ID=0 VALUE=2.400");
	else
		EXPECT_EQ(std::string(package), before);
}

INSTANTIATE_TEST_SUITE_P(NearlyFull, WholeFieldRule,
                         testing::Values(fit_case{232, true},
                                         fit_case{233, false},
                                         fit_case{250, false},
                                         fit_case{255, false}));

std::string zlib_crc_field(const std::string &text)
{
	uLong crc = crc32(crc32(0L, Z_NULL, 0),
	                  reinterpret_cast<const Bytef *>(text.data()),
	                  static_cast<uInt>(text.size()));
	char field[32];
	snprintf(field, sizeof field, " CRC=0x%08lX", crc);
	return field;
}

TEST(BuildCrcChecksumTest, BareSenderField)
{
	char package[PACKAGE_SIZE];
	snprintf(package, sizeof package, "%s", SENDER_FIELD);
	EXPECT_TRUE(build_crc_checksum(package, sizeof package));
	EXPECT_STREQ(package, "SENDER=0x91 CRC=0xB2981173");
	EXPECT_EQ(strlen(package), 26U);
	EXPECT_EQ(zlib_crc_field(SENDER_FIELD), " CRC=0xB2981173");
}

TEST(BuildCrcChecksumTest, CoversEveryPairAndPadsToEightDigits)
{
	std::string text = with_pair(SENDER_FIELD, "2.400", 0);
	text = with_pair(text, "1.7", 1);
	char package[PACKAGE_SIZE];
	snprintf(package, sizeof package, "%s", text.c_str());
	EXPECT_TRUE(build_crc_checksum(package, sizeof package));
	EXPECT_EQ(std::string(package), text + zlib_crc_field(text));
}

TEST(BuildCrcChecksumTest, ZeroFillsToEightDigits)
{
	char package[PACKAGE_SIZE] = "SENDER=0x91 VALUE_ID=0 VALUE=52";
	EXPECT_TRUE(build_crc_checksum(package, sizeof package));
	EXPECT_STREQ(package, "SENDER=0x91 VALUE_ID=0 VALUE=52 CRC=0x068F6877");
}

TEST(BuildCrcChecksumTest, FieldIsAppendedWholeOrNotAtAll)
{
	for (std::size_t used : {240U, 241U}) {
		char package[PACKAGE_SIZE];
		memset(package, 'p', used);
		package[used] = '\0';
		bool appended = build_crc_checksum(package, sizeof package);
		EXPECT_EQ(appended, used == 240U) << used;
		EXPECT_EQ(strlen(package), appended ? 255U : used) << used;
	}
}

} // namespace
