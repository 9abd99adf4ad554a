// Tests of the soak's ledger: on made-up runs it must balance, and it must
// find each fault the soak is there to find.
#include "soak_ledger.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "named_case.h"

namespace {

using namespace std::string_literals;

constexpr std::int64_t CYCLE_US = 200000;

std::string text_of(std::uint32_t seq)
{
	std::string digits = std::to_string(seq);
	return "S0N" + std::string(7 - digits.size(), '0') + digits;
}

// A message of source 0 whose write returned at returned_us.
soak::sent whole(std::uint32_t seq, std::int64_t returned_us = 0,
                 const std::string &end = "\0"s)
{
	std::string bytes = text_of(seq) + end;
	return {seq, bytes, bytes.size(), returned_us};
}

// A message of which a kill let only the first written bytes through.
soak::sent torn(std::uint32_t seq, std::size_t written,
                const std::string &end = "\0"s)
{
	return {seq, text_of(seq) + end, written, -1};
}

soak::generation writer(std::vector<soak::sent> messages, bool killed = false)
{
	return {std::move(messages), killed, false};
}

// A made-up run of one source: its writers, the collector's cycles and what
// the device recorded, one cycle every 200 ms.
struct run {
	std::vector<std::vector<soak::generation>> sources{1};
	soak::transcript out;
	std::vector<e2e::device_write> log;
	std::int64_t clock_us = CYCLE_US;

	soak::cycle &next(std::optional<int> dropped, bool reopened)
	{
		clock_us += CYCLE_US;
		soak::cycle c;
		if (dropped)
			c.dropped[0] = *dropped;
		if (reopened)
			c.reopened.push_back(0);
		out.cycles.push_back(c);
		return out.cycles.back();
	}

	// A package with this value of source 0 (none: without a pair).
	void delivered(std::optional<std::string> value,
	               std::optional<int> dropped = {}, bool reopened = false)
	{
		soak::cycle &c = next(dropped, reopened);
		std::string text = "SENDER=0x91";
		if (value)
			text += " VALUE_ID=0 VALUE=" + *value;
		c.wrote = text.size();
		log.push_back({clock_us, false, text.size(), text});
	}

	void refused(std::optional<int> dropped = {})
	{
		soak::cycle &c = next(dropped, false);
		c.result = soak::outcome::refused;
		c.error = "Input/output error";
		log.push_back({clock_us, true, 0, ""});
	}

	void unopened(std::optional<int> dropped = {})
	{
		soak::cycle &c = next(dropped, false);
		c.result = soak::outcome::unopened;
		c.error = "Read-only file system";
	}
};

struct ledger_case : named_case {
	void (*make)(run &);
	// The first fault expected, a part of its text; empty for none.
	const char *fault;
	// Source 0's written delivered dropped refused unwritten torn alone
	// joined, when there is no fault.
	const char *counts;
};

std::string counts_of(const soak::source_ledger &s)
{
	return std::to_string(s.written) + " " + std::to_string(s.delivered) + " " +
	       std::to_string(s.dropped) + " " + std::to_string(s.refused) + " " +
	       std::to_string(s.unwritten) + " " + std::to_string(s.torn) + " " +
	       std::to_string(s.torn_alone) + " " + std::to_string(s.torn_joined);
}

constexpr ledger_case LEDGER_CASES[] = {
    {{"NewestWithDropCountsBalances"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3, 0, "\r\n")})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(3), 1);
     },
     "",
     "3 2 1 0 0 0 0 0"},
    {{"RefusedAndUnwrittenValuesAreInferred"},
     [](run &r) {
	     r.sources[0] = {writer(
	         {whole(1), whole(2), whole(3), whole(4), whole(5), whole(6)})};
	     r.delivered(text_of(1));
	     r.refused(1);
	     r.unopened();
	     r.delivered(text_of(6), 1);
     },
     "",
     "6 2 2 1 1 0 0 0"},
    {{"TornMessageAloneAtEndOfFile"},
     [](run &r) {
	     // The next writer came after the end of file.
	     r.sources[0] = {writer({whole(1), torn(2, 7)}, true),
	                     writer({whole(3, 500'000)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2).substr(0, 7), {}, true);
	     r.delivered(text_of(3));
     },
     "",
     "2 2 0 0 0 1 1 0"},
    {{"EmptyMessageBeforeTheEndOfFile"},
     [](run &r) {
	     // The "\n" of the last line end is an empty message, no value.
	     r.sources[0] = {writer({whole(1, 0, "\r\n")}), writer({whole(2)})};
	     r.delivered(text_of(1));
	     r.delivered(std::nullopt, {}, true);
	     r.delivered(text_of(2));
     },
     "",
     "2 2 0 0 0 0 0 0"},
    {{"CarriageReturnHeldAsATail"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), torn(2, 11, "\r\n")}, true),
	                     writer({whole(3, 500'000)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2), {}, true);
	     r.delivered(text_of(3));
     },
     "end of file while whole messages were never taken",
     ""},
    {{"TornMessageReplacedByTheNextWritersAfterAWait"},
     [](run &r) {
	     // The cycle that took the torn message at end of file was held
	     // up, and the next writer's messages came meanwhile: read again,
	     // the newest of them replaced it.
	     r.sources[0] = {writer({whole(1), torn(2, 4)}, true),
	                     writer({whole(3), whole(4)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(4), 2, true);
     },
     "",
     "3 2 1 0 0 1 1 0"},
    {{"DroppedAtEndOfFileWithNothingHeld"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)}), writer({whole(2), whole(3)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(3), 1, true);
     },
     "found end of file with nothing held",
     ""},
    {{"TornBetweenCarriageReturnAndNewlineIsWhole"},
     [](run &r) {
	     // The "\r" the kill left last ends the message; the end of file
	     // then finds nothing held.
	     r.sources[0] = {writer({whole(1), torn(2, 11, "\r\n")}, true),
	                     writer({whole(3, 500'000)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2));
	     r.delivered(std::nullopt, {}, true);
	     r.delivered(text_of(3));
     },
     "",
     "2 2 0 0 0 1 1 0"},
    {{"TornAfterACarriageReturnNewline"},
     [](run &r) {
	     // The message before ended at its "\r"; its "\n" is read with the
	     // torn message's start, which alone is the tail.
	     r.sources[0] = {writer({whole(1, 0, "\r\n"), torn(2, 4)}, true),
	                     writer({whole(3, 500'000)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2).substr(0, 4), {}, true);
	     r.delivered(text_of(3));
     },
     "",
     "2 2 0 0 0 1 1 0"},
    {{"TornAtEndOfFileWithAWholeMessageHeldBack"},
     [](run &r) {
	     // "\r" ends a message: the bytes after it are no tail of the
	     // message before.
	     r.sources[0] = {
	         writer({whole(1), whole(2, 0, "\r"), torn(3, 4)}, true),
	         writer({whole(4, 500'000)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(3).substr(0, 4), {}, true);
     },
     "end of file while whole messages were never taken",
     ""},
    {{"TornMessageJoinedWithTheNextWritersFirst"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), torn(2, 4)}, true),
	                     writer({whole(3), whole(4)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(4), 1);
     },
     "",
     "3 2 1 0 0 1 0 1"},
    {{"WriterGoneWithNothingHeldGivesNoPair"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)}), writer({whole(2)})};
	     r.delivered(text_of(1));
	     r.delivered(std::nullopt, {}, true);
	     r.delivered(text_of(2));
     },
     "",
     "2 2 0 0 0 0 0 0"},
    {{"LostWithoutACount"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(3));
     },
     "values lost between",
     ""},
    {{"SentTwice"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(1));
     },
     "twice or out of order",
     ""},
    {{"NeverWritten"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)})};
	     r.delivered(text_of(9));
     },
     "no writer wrote it",
     ""},
    {{"TornMessageSentAsIfWhole"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), torn(2, 4)}, true),
	                     writer({whole(3)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2));
     },
     "where \"S0N0S0N0000003\" is next",
     ""},
    {{"EndOfFileWithMessagesUntaken"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2)}), writer({whole(3)})};
	     r.delivered(text_of(1));
	     r.delivered(std::nullopt, {}, true);
     },
     "end of file while whole messages were never taken",
     ""},
    {{"MessagesLeftAtTheEnd"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2)})};
	     r.delivered(text_of(1));
     },
     "1 messages before the end marker were never taken",
     ""},
    {{"MoreThanOneCycleBehind"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1, 100), whole(2, 150), whole(3, 300),
	                             whole(4, 5'000'000)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2));
	     r.delivered(text_of(4), 1);
     },
     "sent message 2 though 3 was written before the previous package",
     ""},
    {{"PackageTheDeviceNeverGot"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2));
	     r.log.pop_back();
     },
     "a package the device did not record",
     ""},
    {{"MalformedPackage"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)})};
	     r.delivered(text_of(1));
	     r.log.back().text = "SENDER=0x91 VALUE_ID=0 VALUE=S0N 0000001";
	     r.log.back().count = r.log.back().text.size();
	     r.out.cycles.back().wrote = r.log.back().count;
     },
     "is malformed",
     ""},
    {{"BytesReportedOtherThanRecorded"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)})};
	     r.delivered(text_of(1));
	     r.out.cycles.back().wrote++;
     },
     "the collector reported 40 bytes, the device got 39",
     ""},
};

class SoakLedger : public testing::TestWithParam<ledger_case> {};

TEST_P(SoakLedger, BalancesOrFindsTheFault)
{
	const ledger_case &c = GetParam();
	run r;
	c.make(r);
	soak::ledger l = soak::balance(r.sources, r.out, r.log);
	if (*c.fault == '\0') {
		EXPECT_EQ(l.faults, std::vector<std::string>{});
		EXPECT_EQ(counts_of(l.sources[0]), c.counts);
		return;
	}
	ASSERT_FALSE(l.faults.empty());
	EXPECT_NE(l.faults[0].find(c.fault), std::string::npos) << l.faults[0];
}

INSTANTIATE_TEST_SUITE_P(Runs, SoakLedger, testing::ValuesIn(LEDGER_CASES),
                         case_name());

TEST(SoakOutput, CyclesWithTheirReports)
{
	const std::string out =
	    "Opened /dev/packet_receiver for writing.\n"
	    "Wrote 39 bytes to /dev/packet_receiver\n"
	    "Source 1: dropped 4 older values\n"
	    "Pipe '/tmp/b' closed by writer. Reopening...\n"
	    "write /dev/packet_receiver: Transport endpoint is not connected\n"
	    "open /dev/packet_receiver: Read-only file system\n"
	    "Opened /dev/packet_receiver for writing.\n"
	    "write /dev/packet_receiver: Input/output error\n"
	    "Source 0: dropped 1 older value\n"
	    "Package full: value of source 1 left out\n"
	    "Opened /dev/packet_receiver for writing.\n"
	    "Wrote 11 bytes to /dev/packet_receiver\n"
	    "Pipe '/tmp/a' closed by writer. Reopening...\n";
	soak::transcript t = soak::parse_output(out, {"/tmp/a", "/tmp/b"});
	EXPECT_EQ(t.faults, std::vector<std::string>{});
	ASSERT_EQ(t.cycles.size(), 5U);
	EXPECT_EQ(t.cycles[0].result, soak::outcome::delivered);
	EXPECT_EQ(t.cycles[0].wrote, 39U);
	EXPECT_EQ(t.cycles[0].dropped, (std::map<int, int>{{1, 4}}));
	EXPECT_EQ(t.cycles[1].reopened, std::vector<int>{1});
	EXPECT_EQ(t.cycles[1].result, soak::outcome::refused);
	EXPECT_EQ(t.cycles[1].error, "Transport endpoint is not connected");
	EXPECT_EQ(t.cycles[2].result, soak::outcome::unopened);
	EXPECT_TRUE(t.cycles[3].opened);
	EXPECT_EQ(t.cycles[3].error, "Input/output error");
	EXPECT_EQ(t.cycles[3].dropped, (std::map<int, int>{{0, 1}}));
	EXPECT_EQ(t.cycles[3].left_out, std::vector<int>{1});
	EXPECT_EQ(t.cycles[4].result, soak::outcome::delivered);
}

TEST(SoakOutput, LinesOutOfPlaceAreFaults)
{
	const struct {
		const char *out;
		const char *fault;
	} cases[] = {
	    {"Wrote 11 bytes to /dev/packet_receiver\n", "before the device"},
	    {"Opened /dev/packet_receiver for writing.\n"
	     "Source 0: dropped 1 older value\n",
	     "out of its place"},
	    {"Opened /dev/packet_receiver for writing.\n"
	     "Pipe '/tmp/a' closed by writer. Reopening...\n"
	     "Source 0: dropped 1 older value\n",
	     "out of its place"},
	    {"Opened /dev/packet_receiver for writing.\n"
	     "Wrote 11 bytes to /dev/packet_receiver\n"
	     "Short write to /dev/packet_receiver: 5 of 11 bytes\n",
	     "not a line the collector prints"},
	    {"Opened /dev/packet_receiver for writing.\n"
	     "write /dev/packet_receiver: Input/output error\n"
	     "Wrote 11 bytes to /dev/packet_receiver\n",
	     "without the device opened again"},
	};
	for (const auto &c : cases) {
		soak::transcript t = soak::parse_output(c.out, {"/tmp/a"});
		ASSERT_FALSE(t.faults.empty()) << c.out;
		EXPECT_NE(t.faults[0].find(c.fault), std::string::npos) << t.faults[0];
	}
}

TEST(DeviceLog, LinesWithEscapesAndFailures)
{
	e2e::device_write e;
	ASSERT_TRUE(e2e::parse_device_line(
	    "1700000000.000042 14 SENDER=0x91\\x0A\\\\", &e));
	EXPECT_EQ(e.time_us, 1'700'000'000'000'042);
	EXPECT_FALSE(e.failed);
	EXPECT_EQ(e.count, 14U);
	EXPECT_EQ(e.text, "SENDER=0x91\n\\");
	ASSERT_TRUE(e2e::parse_device_line("1700000000.500000 EIO", &e));
	EXPECT_TRUE(e.failed);
	EXPECT_EQ(e.time_us, 1'700'000'000'500'000);
	EXPECT_FALSE(e2e::parse_device_line("1700000000.5 3 abc", &e));
	EXPECT_FALSE(e2e::parse_device_line("1700000000.500000 3 a\\x4", &e));
	// Every byte of the text is visible: none but printable ASCII is left
	// unescaped.
	EXPECT_FALSE(e2e::parse_device_line("1700000000.500000 3 a\tb", &e));
}

} // namespace
