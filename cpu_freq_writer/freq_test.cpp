// Unit tests of the frequency reading: kHz text in, GHz text out.
#include "freq.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "named_case.h"

namespace {

struct reading_case : named_case {
	const char *line;
	const char *ghz; // nullptr: not a reading
};

// A reading beyond LONG_MAX clamps there, as atol's does; long is 32 bits
// on some boards (armhf).
constexpr const char *LARGE_GHZ =
    LONG_MAX >= 12345678901 ? "12345.679" : "2147.484";

class Reading : public testing::TestWithParam<reading_case> {};

TEST_P(Reading, ParsesKhzAndFormatsGhz)
{
	const reading_case &c = GetParam();
	long khz = -12345;
	bool ok = parse_khz(c.line, &khz);
	ASSERT_EQ(ok, c.ghz != nullptr) << '"' << c.line << '"';
	if (!ok)
		return;
	char out[128];
	EXPECT_EQ(format_ghz(khz, out, sizeof out),
	          static_cast<int>(std::string(c.ghz).size()));
	EXPECT_STREQ(out, c.ghz);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Reading,
    testing::Values(
        reading_case{{"Nominal"}, "2400000\n", "2.400"},
        reading_case{{"SinglePrecision"}, "4000500\n", "4.001"},
        reading_case{{"NoLineEnd"}, "800000", "0.800"},
        reading_case{
            {"LeadingBlanksTrailingText"}, "  \t1200000 kHz\n", "1.200"},
        reading_case{{"DigitsThenLetters"}, "2400000abc\n", "2.400"},
        reading_case{{"PlusSign"}, "+1500000\n", "1.500"},
        reading_case{{"MinusSign"}, "-1000000\n", "-1.000"},
        reading_case{{"Zero"}, "0\n", "0.000"},
        reading_case{{"Large"}, "12345678901\n", LARGE_GHZ},
        reading_case{{"EmptyLine"}, "\n", nullptr},
        reading_case{{"EmptyText"}, "", nullptr},
        reading_case{{"NotANumber"}, "n/a\n", nullptr},
        reading_case{{"SignThenBlank"}, "- 5\n", nullptr},
        reading_case{{"SignOnly"}, "  +\n", nullptr}),
    case_name());

} // namespace
