// Tests of the soak's ledger: on made-up runs it must balance, and it must
// find each fault the soak is there to find.
#include "soak_ledger.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "messages.h"
#include "named_case.h"

namespace {

using namespace std::string_literals;

// The made-up clock starts at one step and next() adds another before using it, so a run's cycles
// fall at 400000, 600000, 800000 and so on. A message's returned_us has to be chosen against these
// times.
constexpr std::int64_t CYCLE_US = 200000;

std::string text_of(std::uint32_t seq)
{
	std::string digits = std::to_string(seq);
	// Pads to seven digits, so 12 gives "S0N0000012", ten characters. With a seq of eight digits
	// the unsigned count would wrap and the string constructor throw.
	return "S0N" + std::string(7 - digits.size(), '0') + digits;
}

// Long after every package of a made-up run.
constexpr std::int64_t LATE_US = 1'000'000'000;

// A message of source 0 whose write returned at returned_us.
soak::sent whole(std::uint32_t seq, std::int64_t returned_us = LATE_US,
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

// A made-up run of one source on /tmp/a: its writers, what the collector
// printed and what the device recorded, one cycle every 200 ms.
struct run {
	std::vector<std::vector<soak::generation>> sources{1};
	std::string out = e2e::OPENED;
	std::vector<e2e::device_write> log;
	std::vector<std::size_t> unread{0};
	std::int64_t clock_us = CYCLE_US;
	bool closed = false; // the device failed; opened again before a package

	void next()
	{
		clock_us += CYCLE_US;
		if (closed)
			out += e2e::OPENED;
		closed = false;
	}

	// A package with this value of source 0 (none: without a pair).
	void delivered(std::optional<std::string> value)
	{
		next();
		std::string text = "SENDER=0x91";
		if (value)
			text += " VALUE_ID=0 VALUE=" + *value;
		out += e2e::wrote(text.size());
		log.push_back({clock_us, false, text.size(), text});
	}

	// A package the device failed, reported at once.
	void refused()
	{
		next();
		out += "write /dev/packet_receiver: Input/output error\n";
		log.push_back({clock_us, true, 0, ""});
		closed = true;
	}

	// A package for which the device could not be opened, reported at once
	// when first is set, else counted for a summary.
	void unopened(bool first = true)
	{
		clock_us += CYCLE_US;
		if (first)
			out += "open /dev/packet_receiver: Read-only file system\n";
		closed = true;
	}

	void reopened() { out += e2e::reopening("/tmp/a"); }
	void dropped(long n) { out += e2e::dropped(0, n); }
};

struct ledger_case : named_case {
	void (*make)(run &);
	// The first fault expected, a part of its text; empty for none.
	const char *fault;
	// Source 0's written read delivered passed dropped torn alone joined
	// unsure, when there is no fault.
	const char *counts;
};

std::string counts_of(const soak::source_ledger &s)
{
	return std::to_string(s.written) + " " + std::to_string(s.read) + " " +
	       std::to_string(s.delivered) + " " + std::to_string(s.passed) + " " +
	       std::to_string(s.dropped) + " " + std::to_string(s.torn) + " " +
	       std::to_string(s.torn_alone) + " " + std::to_string(s.torn_joined) +
	       " " + std::to_string(s.torn_unsure);
}

// A torn message (4 bytes of message 2) after message 1, and a writer after
// it with messages 3 and 4.
void torn_then_two(run &r)
{
	r.sources[0] = {writer({whole(1), torn(2, 4)}, true),
	                writer({whole(3), whole(4)})};
}

constexpr ledger_case LEDGER_CASES[] = {
    {{"NewestWithDropCountsBalances"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3, 0, "\r\n")})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(3));
	     r.dropped(1);
     },
     "",
     "3 3 2 1 1 0 0 0 0"},
    {{"SummariesAddUpWithTheLinesAtOnce"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3), whole(4),
	                             whole(5), whole(6), whole(7)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(3));
	     r.dropped(1);
	     r.delivered(text_of(7));
	     r.out += e2e::dropped_in(0, 3, 60);
     },
     "",
     "7 7 3 4 4 0 0 0 0"},
    {{"SummaryLeftOutOfTheCount"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3), whole(4),
	                             whole(5), whole(6), whole(7)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(3));
	     r.dropped(1);
	     r.delivered(text_of(7));
     },
     "the ledger does not balance: 7 values read (0 of them maybe joined), 3 "
     "delivered, 1 reported dropped",
     ""},
    {{"RefusedAndUnopenedValuesCountAsDropped"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3), whole(4),
	                             whole(5), whole(6), whole(7)})};
	     r.delivered(text_of(1));
	     r.refused();       // 2
	     r.unopened();      // 3
	     r.unopened(false); // 4
	     r.out += e2e::device_failed_in("open", 1, 0, "Read-only file system");
	     r.delivered(text_of(6));
	     r.out += e2e::dropped_in(0, 4, 1); // 2 to 5, and 7 at the stop
	     r.out += e2e::dropped(0, 1);
     },
     "",
     "7 7 2 5 5 0 0 0 0"},
    {{"RefusedValuesWithoutACount"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3)})};
	     r.delivered(text_of(1));
	     r.refused();
	     r.delivered(text_of(3));
     },
     "the ledger does not balance: 3 values read (0 of them maybe joined), 2 "
     "delivered, 0 reported dropped",
     ""},
    {{"LeftOutValuesBalance"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3)})};
	     r.delivered(text_of(1));
	     r.delivered(std::nullopt);
	     r.out += e2e::left_out(0);
	     r.delivered(text_of(3));
     },
     "",
     "3 3 2 1 0 0 0 0 0"},
    {{"ValuesHeldAtTheStopCountAsDropped"},
     [](run &r) {
	     // Message 2 taken in the cycle the stop ended; the end marker's
	     // message still in the FIFO.
	     r.sources[0] = {writer({whole(1), whole(2)}),
	                     soak::generation{{whole(3)}, false, true}};
	     r.delivered(text_of(1));
	     r.unread = {11};
	     r.dropped(1);
     },
     "",
     "2 2 1 1 1 0 0 0 0"},
    {{"MessagesLeftAtTheEnd"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2)})};
	     r.delivered(text_of(1));
	     r.unread = {11};
     },
     "1 messages before the end marker were never taken",
     ""},
    {{"DeliveredThoughStillInTheFifo"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2));
	     r.unread = {11};
     },
     "delivered though still in the FIFO",
     ""},
    {{"TornMessageAloneAtEndOfFile"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), torn(2, 7)}, true),
	                     writer({whole(3, 500'000)})};
	     r.delivered(text_of(1));
	     r.reopened();
	     r.delivered(text_of(2).substr(0, 7));
	     r.delivered(text_of(3));
     },
     "",
     "2 3 3 0 0 1 1 0 0"},
    {{"EmptyMessageBeforeTheEndOfFile"},
     [](run &r) {
	     // The "\n" of the last line end is an empty message, no value.
	     r.sources[0] = {writer({whole(1, 0, "\r\n")}), writer({whole(2)})};
	     r.delivered(text_of(1));
	     r.reopened();
	     r.delivered(std::nullopt);
	     r.delivered(text_of(2));
     },
     "",
     "2 2 2 0 0 0 0 0 0"},
    {{"TornMessageReplacedByTheNextWritersAfterAWait"},
     [](run &r) {
	     // The cycle that took the torn message at end of file was held
	     // up, and the next writer's messages came meanwhile: read again,
	     // the newest of them replaced it.  Its end of file tells that the
	     // torn message was a value of its own.
	     torn_then_two(r);
	     r.delivered(text_of(1));
	     r.reopened();
	     r.delivered(text_of(4));
	     r.dropped(2);
     },
     "",
     "3 4 2 2 2 1 1 0 0"},
    {{"TornMessageJoinedWithTheNextWritersFirst"},
     [](run &r) {
	     // No end of file: the next writer came first.
	     torn_then_two(r);
	     r.delivered(text_of(1));
	     r.delivered(text_of(4));
	     r.dropped(1);
     },
     "",
     "3 3 2 1 1 1 0 1 0"},
    {{"TornMessageJoinedAsDelivered"},
     [](run &r) {
	     torn_then_two(r);
	     r.delivered(text_of(1));
	     r.delivered(text_of(2).substr(0, 4) + text_of(3));
	     r.delivered(text_of(4));
     },
     "",
     "3 3 3 0 0 1 0 1 0"},
    {{"TornMessageAloneAsTheNextValueTells"},
     [](run &r) {
	     // The next writer's first value alone: the torn one was a value
	     // of its own, passed over in a package the device refused.
	     torn_then_two(r);
	     r.delivered(text_of(1));
	     r.reopened();
	     r.refused();
	     r.delivered(text_of(3));
	     r.dropped(1);
	     r.delivered(text_of(4));
     },
     "",
     "3 4 3 1 1 1 1 0 0"},
    {{"TornMessageUnsureInABusyStretch"},
     [](run &r) {
	     // Two writers ended between two delivered values, one end of file
	     // found: the torn message may be a value of its own or not.
	     r.sources[0] = {writer({whole(1), torn(2, 4)}, true),
	                     writer({whole(3)}), writer({whole(4), whole(5)})};
	     r.delivered(text_of(1));
	     r.reopened();
	     r.delivered(text_of(5));
	     r.dropped(2);
     },
     "",
     "4 5 2 3 2 1 0 0 1"},
    {{"TornMessageUnsureGivesOneValueNotMore"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), torn(2, 4)}, true),
	                     writer({whole(3)}), writer({whole(4), whole(5)})};
	     r.delivered(text_of(1));
	     r.reopened();
	     r.delivered(text_of(5));
	     r.dropped(1);
     },
     "the ledger does not balance: 5 values read (1 of them maybe joined)",
     ""},
    {{"WriterFoundGoneTwice"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)}), writer({whole(2)})};
	     r.delivered(text_of(1));
	     r.reopened();
	     r.reopened();
	     r.delivered(text_of(2));
     },
     "its writer found gone 2 times where 1 writers may have ended",
     ""},
    {{"TornBetweenCarriageReturnAndNewlineIsWhole"},
     [](run &r) {
	     // The "\r" the kill left last ends the message; the end of file
	     // then finds nothing held.
	     r.sources[0] = {writer({whole(1), torn(2, 11, "\r\n")}, true),
	                     writer({whole(3, 500'000)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2));
	     r.reopened();
	     r.delivered(std::nullopt);
	     r.delivered(text_of(3));
     },
     "",
     "2 3 3 0 0 1 1 0 0"},
    {{"TornAfterACarriageReturnNewline"},
     [](run &r) {
	     // The message before ended at its "\r"; its "\n" is read with the
	     // torn message's start, which alone is the tail.
	     r.sources[0] = {writer({whole(1, 0, "\r\n"), torn(2, 4)}, true),
	                     writer({whole(3, 500'000)})};
	     r.delivered(text_of(1));
	     r.reopened();
	     r.delivered(text_of(2).substr(0, 4));
	     r.delivered(text_of(3));
     },
     "",
     "2 3 3 0 0 1 1 0 0"},
    {{"WriterGoneWithNothingHeldGivesNoPair"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)}), writer({whole(2)})};
	     r.delivered(text_of(1));
	     r.reopened();
	     r.delivered(std::nullopt);
	     r.delivered(text_of(2));
     },
     "",
     "2 2 2 0 0 0 0 0 0"},
    {{"LostWithoutACount"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(3));
     },
     "the ledger does not balance",
     ""},
    {{"SentTwice"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(1));
     },
     "twice or out of order",
     ""},
    {{"OutOfOrder"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1), whole(2), whole(3)})};
	     r.delivered(text_of(2));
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
     "torn by a kill, sent as if whole",
     ""},
    {{"MoreThanOneCycleBehind"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1, 100), whole(2, 150), whole(3, 300),
	                             whole(4, 5'000'000)})};
	     r.delivered(text_of(1));
	     r.delivered(text_of(2));
	     r.delivered(text_of(4));
	     r.dropped(1);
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
     "1 packages the collector wrote the device did not record",
     ""},
    {{"WriteTheCollectorNeverReported"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)})};
	     r.delivered(text_of(1));
	     r.log.push_back(r.log.back());
     },
     "1 writes the device recorded belong to no package",
     ""},
    {{"FailedWriteTheCollectorNeverReported"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)})};
	     r.delivered(text_of(1));
	     r.log.push_back({r.clock_us, true, 0, ""});
     },
     "1 writes the device failed, of which the collector reported 0",
     ""},
    {{"MalformedPackage"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)})};
	     r.delivered(text_of(1));
	     r.log.back().text = "SENDER=0x91 VALUE_ID=0 VALUE=S0N 0000001";
	     r.log.back().count = r.log.back().text.size();
     },
     "is malformed",
     ""},
    {{"BytesReportedOtherThanRecorded"},
     [](run &r) {
	     r.sources[0] = {writer({whole(1)})};
	     r.delivered(text_of(1));
	     r.log.back().text += "_";
	     r.log.back().count++;
     },
     "the collector reported 39 bytes, the device got 40",
     ""},
};

class SoakLedger : public testing::TestWithParam<ledger_case> {};

TEST_P(SoakLedger, BalancesOrFindsTheFault)
{
	const ledger_case &c = GetParam();
	run r;
	c.make(r);
	soak::ledger l = soak::balance(
	    r.sources, soak::parse_output(r.out, {"/tmp/a"}), r.log, r.unread);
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

TEST(SoakTranscript, PackagesReopensAndTheTotalsOfTheReports)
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
	    "Pipe '/tmp/a' closed by writer. Reopening...\n"
	    "Source 1: waiting on '/tmp/b' for 10 s\n"
	    "Source 1: value after 12 s\n"
	    "Source 1: dropped 290 older values in 60 s\n"
	    "Source 0: dropped 1 older value in 60 s\n"
	    "Package full: 7 values of source 1 left out in 61 s\n"
	    "Opened /dev/packet_receiver for writing.\n"
	    "Wrote 11 bytes to /dev/packet_receiver\n"
	    // Summaries of earlier failures, while the device is open.
	    "open /dev/packet_receiver: failed 3 times in 1 s: Read-only file "
	    "system\n"
	    "write /dev/packet_receiver: failed 2 times in 60 s: Input/output "
	    "error\n"
	    "Wrote 11 bytes to /dev/packet_receiver\n";
	soak::transcript t = soak::parse_output(out, {"/tmp/a", "/tmp/b"});
	EXPECT_EQ(t.faults, std::vector<std::string>{});
	EXPECT_EQ(t.wrote, (std::vector<std::size_t>{39, 11, 11, 11}));
	EXPECT_EQ(t.reopened, (std::vector<std::vector<std::size_t>>{{2}, {1}}));
	EXPECT_EQ(t.dropped, (std::vector<long>{2, 294}));
	EXPECT_EQ(t.left_out, (std::vector<long>{0, 8}));
	EXPECT_EQ(t.write_failures, 4);
	EXPECT_EQ(t.open_failures, 4);
	EXPECT_EQ(t.opened, 4U);
}

struct output_case : named_case {
	const char *out;   // cppcheck-suppress unusedStructMember
	const char *fault; // cppcheck-suppress unusedStructMember
};

const output_case OUTPUT_CASES[] = {
    {{"PackageBeforeTheDevice"},
     "Wrote 11 bytes to /dev/packet_receiver\n",
     "before the device"},
    {{"ShortWrite"},
     "Opened /dev/packet_receiver for writing.\n"
     "Wrote 11 bytes to /dev/packet_receiver\n"
     "Short write to /dev/packet_receiver: 5 of 11 bytes\n",
     "not a line the collector prints"},
    {{"CutValue"},
     "Opened /dev/packet_receiver for writing.\n"
     "Source 0: value cut to 3 bytes\n",
     "not a line the collector prints"},
    {{"DroppedOfAnUnknownSource"},
     "Opened /dev/packet_receiver for writing.\n"
     "Source 1: dropped 2 older values in 60 s\n",
     "not a line the collector prints"},
    {{"DroppedNothing"},
     "Opened /dev/packet_receiver for writing.\n"
     "Source 0: dropped 0 older values\n",
     "not a line the collector prints"},
    {{"WriteAfterAFailureWithoutAnOpen"},
     "Opened /dev/packet_receiver for writing.\n"
     "write /dev/packet_receiver: Input/output error\n"
     "Wrote 11 bytes to /dev/packet_receiver\n",
     "without the device opened again"},
    {{"OpenedTwiceWithoutAFailure"},
     "Opened /dev/packet_receiver for writing.\n"
     "Opened /dev/packet_receiver for writing.\n",
     "the device opened while it was open"},
    {{"MoreOpensThanFailures"},
     "Opened /dev/packet_receiver for writing.\n"
     "write /dev/packet_receiver: Input/output error\n"
     "Opened /dev/packet_receiver for writing.\n"
     "Opened /dev/packet_receiver for writing.\n",
     "the device opened 3 times after 1 failed writes and 0 failed opens"},
    {{"MoreFailedWritesThanOpens"},
     "Opened /dev/packet_receiver for writing.\n"
     "write /dev/packet_receiver: Input/output error\n"
     "write /dev/packet_receiver: failed 2 times in 60 s: Input/output "
     "error\n",
     "3 failed writes on a device opened 1 times"},
};

class SoakOutput : public testing::TestWithParam<output_case> {};

TEST_P(SoakOutput, LinesOutOfPlaceAreFaults)
{
	soak::transcript t = soak::parse_output(GetParam().out, {"/tmp/a"});
	ASSERT_FALSE(t.faults.empty());
	EXPECT_NE(t.faults[0].find(GetParam().fault), std::string::npos)
	    << t.faults[0];
}

INSTANTIATE_TEST_SUITE_P(Output, SoakOutput, testing::ValuesIn(OUTPUT_CASES),
                         case_name());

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
	// The fraction must have all six digits. The line after this one ends within a hex escape,
	// which needs two digits.
	EXPECT_FALSE(e2e::parse_device_line("1700000000.5 3 abc", &e));
	EXPECT_FALSE(e2e::parse_device_line("1700000000.500000 3 a\\x4", &e));
	// Every byte of the text is visible: none but printable ASCII is left
	// unescaped.
	EXPECT_FALSE(e2e::parse_device_line("1700000000.500000 3 a\tb", &e));
}

} // namespace
