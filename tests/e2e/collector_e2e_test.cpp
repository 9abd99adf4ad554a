// package_sender run for real against the device stand-in.
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

using namespace std::string_literals;

class Collector : public DeviceSandbox {
protected:
	child &start_collector(const std::vector<std::string> &paths)
	{
		return start_program("package_sender", paths);
	}

	// Waits until the device has recorded n writes; returns the texts of
	// all it has recorded by then, checking that each was whole.
	std::vector<std::string> packages(child &collector, std::size_t n)
	{
		// n is a running total: a test that has already seen one package asks for 2 to get the
		// next, which is then the last element.
		std::vector<std::string> texts;
		for (const device_write &w : wait_for_writes(n, {&collector, device})) {
			EXPECT_FALSE(w.failed);
			EXPECT_EQ(w.count, w.text.size());
			texts.push_back(w.text);
		}
		return texts;
	}

	// Waits until the collector waits on the source at path again, in a
	// read or in the open of a reopen, having done all it could with what
	// it was given; then checks that the device got n writes and no more.
	void expect_no_more_writes(child &collector, const std::string &path,
	                           std::size_t n)
	{
		// A failed ASSERT leaves just this helper, and the calling test goes on with its next
		// statement.
		ASSERT_TRUE(wait_for("the collector to wait on " + path,
		                     [&] {
			                     return blocked_reading(collector.pid(),
			                                            path) ||
			                            blocked_opening(collector.pid());
		                     },
		                     10s, {&collector}));
		// The log is counted after the collector is seen blocked; counted earlier, a surplus
		// package still on its way would be missed.
		EXPECT_EQ(device_log().size(), n);
	}
};

TEST_F(Collector, WithoutSourcesSendsTheSenderFieldEvery200ms)
{
	start_device();
	child &collector = start_collector({});
	// Over ten periods, so that one write the stand-in took in late does
	// not make the mean look short.
	constexpr std::size_t periods = 10;
	// Eleven timestamps enclose ten periods, hence the one extra write.
	std::vector<device_write> writes =
	    wait_for_writes(periods + 1, {&collector, device});
	ASSERT_GE(writes.size(), periods + 1);
	for (const device_write &w : writes) {
		EXPECT_FALSE(w.failed);
		EXPECT_EQ(w.count, 11U);
		EXPECT_EQ(w.text, "SENDER=0x91");
	}
	// Microseconds to seconds, then the mean: 2,000,000 us between writes 0 and 10 gives 2.0 / 10
	// = 0.2 s.
	double period =
	    static_cast<double>(writes[periods].time_us - writes[0].time_us) / 1e6 /
	    periods;
	// The lower bound lies a tenth under the nominal 0.2 s, the upper at three times it, which
	// leaves room for a slow machine.
	EXPECT_GT(period, 0.18);
	EXPECT_LT(period, 0.6);

	// out() pumps the terminal on each call, so the condition sees new output every time it is
	// tried.
	ASSERT_TRUE(
	    wait_for("six progress lines",
	             [&] { return count_of(collector.out(), wrote(11)) >= 6; }, 5s,
	             {&collector}));
	// rfind with position 0 can match at the very start and nowhere else, so this checks a prefix:
	// the open line, then the first progress line. More progress lines may follow.
	EXPECT_EQ(collector.out().rfind(std::string(OPENED) + wrote(11), 0), 0U)
	    << collector.out();
	EXPECT_EQ(collector.err(), "");
}

TEST_F(Collector, OneReadingBecomesThe34BytePackage)
{
	start_device();
	child &collector = start_collector({"/tmp/pipeTwo"});
	fifo_writer producer;
	ASSERT_TRUE(producer.open("/tmp/pipeTwo", collector));
	// The s suffix keeps the zero byte in the string. A plain literal turned into a std::string
	// would end before it, and the message would stay unfinished.
	ASSERT_TRUE(producer.put("2.400\0"s));

	std::vector<std::string> got = packages(collector, 1);
	ASSERT_EQ(got.size(), 1U);
	EXPECT_EQ(got[0], "SENDER=0x91 VALUE_ID=0 VALUE=2.400");
	// 11 for SENDER=0x91, 1 for a space, 10 for VALUE_ID=0, 1 for a space and 11 for VALUE=2.400.
	EXPECT_EQ(got[0].size(), 34U);
	// The progress line is printed after the write it reports, so the device log can show the
	// package before the terminal shows the line.
	ASSERT_TRUE(wait_for("the progress line",
	                     [&] { return contains(collector.out(), wrote(34)); },
	                     5s, {&collector}));
	EXPECT_EQ(collector.out(), std::string(OPENED) + wrote(34));
	// The cycle waits on the source: no package without a new value.
	expect_no_more_writes(collector, "/tmp/pipeTwo", 1);
}

// Opening a FIFO for reading blocks until a writer opens it. The test holds each writer back to
// stop the collector at a known step, and looks there at what exists so far.
TEST_F(Collector, SetsUpSourcesOneByOneAndOpensTheDeviceLast)
{
	start_device();
	child &collector = start_collector({"/tmp/a", "/tmp/b"});
	ASSERT_TRUE(wait_for("the first FIFO",
	                     [] { return access("/tmp/a", F_OK) == 0; }, 5s,
	                     {&collector}));
	struct stat st = {};
	ASSERT_EQ(stat("/tmp/a", &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0644U); // 0666 less the umask 022

	// Without this wait, a missing /tmp/b could just mean that the collector had not got that far
	// yet.
	ASSERT_TRUE(wait_blocked_opening(collector)); // a's, for a writer
	EXPECT_NE(access("/tmp/b", F_OK), 0) << "b made before a had a writer";
	fifo_writer a;
	ASSERT_TRUE(a.open("/tmp/a", collector));
	ASSERT_TRUE(wait_for("the second FIFO",
	                     [] { return access("/tmp/b", F_OK) == 0; }, 5s,
	                     {&collector}));
	// Again the collector must be seen blocked first; then the empty output shows that the device
	// open comes after this step and is not merely late.
	ASSERT_TRUE(wait_blocked_opening(collector)); // b's
	EXPECT_EQ(collector.out(), "") << "device opened before b had a writer";

	fifo_writer b;
	ASSERT_TRUE(b.open("/tmp/b", collector));
	ASSERT_TRUE(wait_for("the device to open",
	                     [&] { return contains(collector.out(), OPENED); }, 5s,
	                     {&collector}));
	// b's value is written before a's, yet the package lists a's first: the place in a package
	// follows the order of the paths, not of arrival.
	ASSERT_TRUE(b.put("2\0"s));
	ASSERT_TRUE(a.put("1\0"s));
	std::vector<std::string> got = packages(collector, 1);
	EXPECT_EQ(got, std::vector<std::string>{package_of({"1", "2"})});
}

// Bytes written in chunks (each read by the collector before the next is
// written, so that it reads them apart), the values that must come out, one
// per package ("" for a package without the source's pair), and what the
// collector reports on standard error.
struct framing_case : named_case {
	std::vector<std::string> chunks;
	std::vector<std::string> values;
	// Compared as a whole, so an empty string asserts that nothing was reported.
	std::string err;
};

class Framing : public Collector,
                public testing::WithParamInterface<framing_case> {};

TEST_P(Framing, EachCycleTakesTheNewestWholeMessage)
{
	const framing_case &c = GetParam();
	start_device();
	child &collector = start_collector({"/tmp/src"});
	fifo_writer producer;
	ASSERT_TRUE(producer.open("/tmp/src", collector));
	for (const std::string &chunk : c.chunks) {
		ASSERT_TRUE(producer.put(chunk));
		ASSERT_TRUE(wait_for("the collector to read a chunk",
		                     [&] { return producer.unread() == 0; }, 10s,
		                     {&collector}));
	}
	std::vector<std::string> expected;
	for (const std::string &v : c.values)
		expected.push_back(v.empty() ? "SENDER=0x91" : package_of({v}));
	EXPECT_EQ(packages(collector, expected.size()), expected);
	expect_no_more_writes(collector, "/tmp/src", expected.size());
	EXPECT_EQ(collector.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Framing,
    testing::Values(
        framing_case{{"FiveWaitingInOneWrite"},
                     {"1.000\0"s
                      "2.000\0"s
                      "3.000\0"s
                      "4.000\0"s
                      "5.000\0"s},
                     {"5.000"},
                     dropped(0, 4)},
        framing_case{{"SplitAcrossWrites"}, {"2.4"s, "00\0"s}, {"2.400"}, ""},
        framing_case{{"Lines"}, {"x\r\ny z\n"s}, {"y_z"}, dropped(0, 1)},
        framing_case{{"EmptyMessagesSkipped"}, {"\0\n\0"s, "5\0"s}, {"5"}, ""},
        // The pair holds 109 characters of a value; the rest of an
        // overlong message is not a value of its own.
        framing_case{{"Overlong"},
                     {std::string(200, 'a') + "\0"s, "ok\0"s},
                     {std::string(109, 'a'), "ok"},
                     cut_to(0, 109)},
        // Each read inside the cut-off rest ends the cycle's turn of the
        // source, with no value where it brought no message.
        framing_case{{"OverlongAcrossWritesUnfinished"},
                     {std::string(150, 'a'), std::string(100, 'a'),
                      std::string(100, 'a') + "\0ok\0"s},
                     {std::string(109, 'a'), "", "ok"},
                     cut_to(0, 109)},
        // A cut inside a UTF-8 character cuts before it.
        framing_case{{"CutBeforeASplitCharacter"},
                     {std::string(108, 'a') + "\xc3\xa9\0"s},
                     {std::string(108, 'a')},
                     cut_to(0, 108)},
        framing_case{{"ForgedFieldDefused"},
                     {"1 VALUE_ID=7 VALUE=9\0"s},
                     {"1_VALUE_ID=7_VALUE=9"},
                     ""},
        // Old Mac lines: "\r" alone ends a message.
        framing_case{{"CarriageReturnLines"},
                     {"1\r2\r"s, "3\r"s},
                     {"2", "3"},
                     dropped(0, 1)},
        framing_case{{"UnicodeBlanksDefused"},
                     {"1\xc2\xa0VALUE_ID=7\xe2\x80\xa8VALUE=\xa0"
                      "9 \xc3\xa0\0"s},
                     {"1__VALUE_ID=7___VALUE=_9_\xc3\xa0"},
                     ""}),
    case_name());

// What the collector sends while one source's producer writes on and on
// without a message end, as `echo -n` in a loop does.
TEST_F(Collector, WriterWithoutMessageEndsHoldsUpNoOtherSource)
{
	start_device();
	child &collector = start_collector({"/tmp/s0", "/tmp/s1"});
	ASSERT_TRUE(wait_for("the FIFO of source 0",
	                     [] {
		                     struct stat st = {};
		                     return stat("/tmp/s0", &st) == 0 &&
		                            S_ISFIFO(st.st_mode);
	                     },
	                     5s, {&collector}));
	child &endless = start("echo -n", {"sh", "-c",
	                                   "while printf 1.500000000; do sleep "
	                                   "0.01; done >/tmp/s0"});
	fifo_writer s1;
	ASSERT_TRUE(s1.open("/tmp/s1", collector));
	// Each value of source 1 comes in a package of its own, however long
	// source 0's message goes on.
	const std::vector<std::string> values = {"a", "b", "c"};
	for (std::size_t i = 0; i < values.size(); i++) {
		ASSERT_TRUE(s1.put(values[i] + "\n"));
		ASSERT_TRUE(wait_for("the package with source 1's " + values[i],
		                     [&] {
			                     const std::vector<device_write> &log =
			                         device_log();
			                     return log.size() == i + 1 &&
			                            log.back().text.ends_with(
			                                " VALUE_ID=1 VALUE=" + values[i]);
		                     },
		                     10s, {&collector, &endless, device}))
		    << transcript();
	}
	// Source 0 gave its message's first 127 bytes once, the pair showing
	// 109 of them, and no value of its rest.
	const std::vector<device_write> &log = device_log();
	std::string cut;
	while (cut.size() < 109)
		cut += "1.500000000";
	cut.resize(109);
	EXPECT_EQ(log[0].text, package_of({cut, "a"}));
	for (std::size_t i = 1; i < log.size(); i++)
		EXPECT_EQ(log[i].text, "SENDER=0x91 VALUE_ID=1 VALUE=" + values[i]);
	EXPECT_EQ(collector.err(), cut_to(0, 109));
}

TEST_F(Collector, ReopensWhenTheWriterLeavesAndWaitsForTheNext)
{
	start_device();
	child &collector = start_collector({"/tmp/src"});
	fifo_writer producer;
	ASSERT_TRUE(producer.open("/tmp/src", collector));
	ASSERT_TRUE(producer.put("1\0"s));
	EXPECT_EQ(packages(collector, 1),
	          std::vector<std::string>{package_of({"1"})});

	// Closing the one writer gives the collector an end of input on its read, which is what sets
	// off the reopen.
	producer.close();
	ASSERT_TRUE(wait_for(
	    "the reopen line",
	    [&] { return contains(collector.out(), reopening("/tmp/src")); }, 5s,
	    {&collector}));
	// One package still: while the reopen waits for a writer, the cycle that met the end is held
	// and sends nothing.
	expect_no_more_writes(collector, "/tmp/src", 1);

	// The cycle that saw the end goes on without a value once a writer is back.
	fifo_writer next;
	// This open alone releases the collector. The value 2 is put later, after the bare package is
	// recorded, so it cannot be what ended the wait.
	ASSERT_TRUE(next.open("/tmp/src", collector));
	std::vector<std::string> got = packages(collector, 2);
	ASSERT_EQ(got.size(), 2U);
	EXPECT_EQ(got[1], "SENDER=0x91");
	ASSERT_TRUE(next.put("2\0"s));
	got = packages(collector, 3);
	ASSERT_EQ(got.size(), 3U);
	EXPECT_EQ(got[2], package_of({"2"}));
}

TEST_F(Collector, UnfinishedLastMessageIsNotLost)
{
	start_device();
	child &collector = start_collector({"/tmp/src"});
	fifo_writer producer;
	ASSERT_TRUE(producer.open("/tmp/src", collector));
	// "tail" has no ending byte. While the writer is there it may still grow, so the first package
	// carries 1; the end of input then completes it as a value of its own.
	ASSERT_TRUE(producer.put("1\0tail"s));
	producer.close();
	ASSERT_TRUE(wait_for(
	    "the reopen line",
	    [&] { return contains(collector.out(), reopening("/tmp/src")); }, 5s,
	    {&collector}));
	// The last value goes out with no new writer; the reopen waits at the
	// next cycle's read.
	EXPECT_EQ(
	    packages(collector, 2),
	    (std::vector<std::string>{package_of({"1"}), package_of({"tail"})}));
	ASSERT_TRUE(producer.open("/tmp/src", collector));
	ASSERT_TRUE(producer.put("2\0"s));
	EXPECT_EQ(packages(collector, 3).back(), package_of({"2"}));
	// The reopen is announced once, although the open itself ends later, when the writer comes
	// back.
	EXPECT_EQ(count_of(collector.out(), reopening("/tmp/src")), 1U);
}

// With no descriptor to spare, the reopen closes the old end first and the
// collector goes on.
TEST_F(Collector, ReopenAtTheDescriptorLimitGoesOn)
{
	start_device();
	child &collector = start_collector({"/tmp/s0", "/tmp/s1"});
	fifo_writer s0;
	fifo_writer s1;
	ASSERT_TRUE(s0.open("/tmp/s0", collector));
	ASSERT_TRUE(s1.open("/tmp/s1", collector));
	ASSERT_TRUE(s0.put("1\0"s));
	ASSERT_TRUE(s1.put("a\0"s));
	EXPECT_EQ(packages(collector, 1).back(), package_of({"1", "a"}));

	// The last element is taken as the highest descriptor, so this relies on the list being in
	// ascending order.
	const std::vector<int> fds = open_descriptors(collector.pid());
	ASSERT_FALSE(fds.empty());
	const int highest = fds.back();
	// Three standard streams, two FIFOs and the device use 0 to 5, so the highest is at least 5. A
	// count of highest + 1 then proves that there is no gap.
	ASSERT_GE(highest, 5) << "standard streams, two FIFOs and the device";
	// The limit leaves no free descriptor below it for the reopen.
	ASSERT_EQ(fds.size(), static_cast<std::size_t>(highest) + 1)
	    << "a free descriptor below the highest";
	// RLIMIT_NOFILE is one more than the highest number a new descriptor may get. With 5 as the
	// highest, a limit of 6 allows 0 to 5, all in use, so an open fails until one of them is
	// closed.
	const struct rlimit limit = {static_cast<rlim_t>(highest) + 1,
	                             static_cast<rlim_t>(highest) + 1};
	// Lowering the limit of the running process leaves its open descriptors as they are; it bears
	// on the opens that follow.
	ASSERT_EQ(prlimit(collector.pid(), RLIMIT_NOFILE, &limit, nullptr), 0)
	    << strerror(errno);
	// s1 must be closed before s0 gets its value. The collector is held at the read of s0, and the
	// value 2 lets it go on to s1, where it meets the end and reopens.
	s1.close();
	ASSERT_TRUE(s0.put("2\0"s));
	ASSERT_TRUE(wait_for(
	    "the reopen line",
	    [&] { return contains(collector.out(), reopening("/tmp/s1")); }, 5s,
	    {&collector}));
	ASSERT_TRUE(s1.open("/tmp/s1", collector));
	// The second package has no pair for s1, which gave an end of input instead of a value in that
	// cycle.
	EXPECT_EQ(packages(collector, 2).back(), package_of({"2"}));
	ASSERT_TRUE(s0.put("3\0"s));
	ASSERT_TRUE(s1.put("b\0"s));
	// Both sources carry values again, so the reopened s1 is being read under the lowered limit.
	EXPECT_EQ(packages(collector, 3).back(), package_of({"3", "b"}));
	EXPECT_TRUE(collector.running());
	EXPECT_EQ(collector.err(), "");
}

TEST_F(Collector, ValueThatDoesNotFitIsLeftOutWhole)
{
	start_device();
	const std::vector<std::string> paths = {"/tmp/s0", "/tmp/s1", "/tmp/s2"};
	child &collector = start_collector(paths);
	fifo_writer writers[3];
	// Opened in path order: a later FIFO is not made until the earlier ones have a writer.
	for (std::size_t k = 0; k < paths.size(); k++)
		ASSERT_TRUE(writers[k].open(paths[k], collector));
	const std::string value(100, 'v'); // a pair of 118 characters
	for (fifo_writer &w : writers)
		ASSERT_TRUE(w.put(value + '\0'));

	std::vector<std::string> got = packages(collector, 1);
	ASSERT_EQ(got.size(), 1U);
	EXPECT_EQ(got[0], package_of({value, value}));
	// 11 for the sender field and 118 for each of two pairs make 247. A third pair would bring it
	// to 365, so source 2 is left out whole and not cut.
	EXPECT_EQ(got[0].size(), 247U);
	ASSERT_TRUE(wait_for("the left-out report",
	                     [&] { return contains(collector.err(), left_out(2)); },
	                     5s, {&collector}));
	EXPECT_EQ(collector.err(), left_out(2));
}

// The package's last pair: the shortest one (a one-digit index, one byte of
// value) fits where it takes the package to its last byte, and is left out
// where it would take one byte more.  first_two is how many bytes of value
// sources 0 and 1 give together.
struct last_pair_case : named_case {
	std::size_t first_two;
	bool fits;
};

class LastPair : public Collector,
                 public testing::WithParamInterface<last_pair_case> {};

TEST_P(LastPair, FitsUpToThePackagesLastByte)
{
	const last_pair_case &c = GetParam();
	start_device();
	const std::vector<std::string> paths = {"/tmp/s0", "/tmp/s1", "/tmp/s2"};
	child &collector = start_collector(paths);
	fifo_writer writers[3];
	for (std::size_t k = 0; k < paths.size(); k++)
		ASSERT_TRUE(writers[k].open(paths[k], collector));
	const std::string first(100, 'a');
	const std::string second(c.first_two - first.size(), 'b');
	ASSERT_TRUE(writers[0].put(first + '\0'));
	ASSERT_TRUE(writers[1].put(second + '\0'));
	ASSERT_TRUE(writers[2].put("x\0"s));

	std::vector<std::string> got = packages(collector, 1);
	ASSERT_EQ(got.size(), 1U);
	if (c.fits) {
		EXPECT_EQ(got[0], package_of({first, second, "x"}));
		EXPECT_EQ(got[0].size(), 255U);
		return;
	}
	EXPECT_EQ(got[0], package_of({first, second}));
	EXPECT_TRUE(wait_for("the left-out report",
	                     [&] { return contains(collector.err(), left_out(2)); },
	                     5s, {&collector}));
}

INSTANTIATE_TEST_SUITE_P(
    Package, LastPair,
    testing::Values(last_pair_case{{"ToTheLastByte"}, 189, true},
                    last_pair_case{{"OneByteOver"}, 190, false}),
    case_name());

TEST_F(Collector, ExistingRegularFileIsReadAsASource)
{
	start_device();
	// The file must exist before the start, or the collector would make a FIFO at that path.
	// Opening a regular file does not wait for a writer, so the collector reopens it at its end
	// without a pause and more packages may follow; hence the first alone is compared.
	write_file("/tmp/plain", "hello\0"s);
	child &collector = start_collector({"/tmp/plain"});
	std::vector<std::string> got = packages(collector, 1);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got[0], package_of({"hello"}));
	ASSERT_TRUE(wait_for(
	    "the reopen at its end",
	    [&] { return contains(collector.out(), reopening("/tmp/plain")); }, 5s,
	    {&collector}));
}

TEST_F(Collector, FailedDeviceWriteIsReportedAndTheDeviceOpenedAgain)
{
	start_device({"--fail-writes", "2"});
	child &collector = start_collector({});
	std::vector<device_write> writes = wait_for_writes(4, {&collector, device});
	ASSERT_GE(writes.size(), 4U);
	EXPECT_TRUE(writes[0].failed);
	EXPECT_TRUE(writes[1].failed);
	EXPECT_EQ(writes[2].text, "SENDER=0x91");
	ASSERT_TRUE(wait_for("progress after the failures",
	                     [&] { return contains(collector.out(), wrote(11)); },
	                     5s, {&collector}));
	// Each failed write costs one reopen and nothing more.
	EXPECT_EQ(collector.out().rfind(
	              std::string(OPENED) + OPENED + OPENED + wrote(11), 0),
	          0U)
	    << collector.out();
	// The first failure is reported at once, the second counted and
	// written at the stop.
	EXPECT_EQ(collector.err(),
	          "write /dev/packet_receiver: Input/output error\n");
	collector.stop(SIGTERM);
	EXPECT_TRUE(killed_by(collector, SIGTERM)) << collector.status();
	EXPECT_TRUE(std::regex_match(
	    collector.err(),
	    std::regex("write /dev/packet_receiver: Input/output error\n"
	               "write /dev/packet_receiver: failed 1 times in [0-9]+ s: "
	               "Input/output error\n")))
	    << collector.err();
}

TEST_F(Collector, DeviceThatWentAwayGetsPackagesWhenItIsBack)
{
	start_device();
	child &collector = start_collector({});
	// Packages must be flowing before the device is taken away; otherwise this would test a failed
	// start.
	ASSERT_FALSE(wait_for_writes(2, {&collector, device}).empty());
	ASSERT_TRUE(stop_device());
	// While the stand-in is down the placeholder takes no writes.
	ASSERT_TRUE(
	    wait_for("the failed reopen",
	             [&] {
		             return contains(
		                 collector.err(),
		                 "open /dev/packet_receiver: Read-only file system\n");
	             },
	             5s, {&collector}));
	const std::size_t before = device_log().size();
	const std::size_t opened = count_of(collector.out(), OPENED);

	start_device();
	std::vector<device_write> writes =
	    wait_for_writes(before + 2, {&collector, device});
	ASSERT_GE(writes.size(), before + 2);
	for (std::size_t i = before; i < writes.size(); i++)
		EXPECT_EQ(writes[i].text, "SENDER=0x91");
	ASSERT_TRUE(wait_for(
	    "the device opened again",
	    [&] { return count_of(collector.out(), OPENED) == opened + 1; }, 5s,
	    {&collector}));
	// Every line on standard error is one of the two reports of a device
	// that is away, and the write failed at most once.
	std::istringstream err(collector.err());
	int failed_writes = 0;
	// How many failed opens there are depends on how long the device was away, so lines are
	// checked one at a time and not against a fixed text.
	for (std::string line; std::getline(err, line);) {
		if (line.rfind("write /dev/packet_receiver: ", 0) == 0)
			failed_writes++;
		else
			EXPECT_EQ(line, "open /dev/packet_receiver: Read-only file system");
	}
	EXPECT_LE(failed_writes, 1);
}

TEST_F(Collector, ShortWriteIsReportedAndNotCountedAsWritten)
{
	// The package is 11 bytes and the device takes 10, so the final 1 is lost and the next write
	// starts a new package.
	start_device({"--max-write", "10"});
	child &collector = start_collector({});
	std::vector<device_write> writes = wait_for_writes(2, {&collector, device});
	ASSERT_GE(writes.size(), 2U);
	EXPECT_EQ(writes[0].text, "SENDER=0x9");
	EXPECT_EQ(writes[1].text, "SENDER=0x9"); // one write per package, no rest
	ASSERT_TRUE(wait_for(
	    "two reports",
	    [&] { return count_of(collector.err(), short_write(10, 11)) >= 2; }, 5s,
	    {&collector}));
	// No progress line, and no second open line either: unlike a failed write, a short one does
	// not make the collector reopen the device.
	EXPECT_EQ(collector.out(), OPENED);
}

TEST_F(Collector, FailedReopenEndsTheProgramAtTheNextRead)
{
	start_device();
	child &collector = start_collector({"/tmp/src"});
	fifo_writer producer;
	ASSERT_TRUE(producer.open("/tmp/src", collector));
	// The device open is the last step of the setup, so from here on the collector is in its cycle
	// and the unlink cannot disturb the start.
	ASSERT_TRUE(wait_for("the device to open",
	                     [&] { return contains(collector.out(), OPENED); }, 5s,
	                     {&collector}));
	// The name must be gone before the writer leaves. The other way round, the reopen could still
	// find the FIFO and block there for a new writer.
	ASSERT_EQ(unlink("/tmp/src"), 0);
	producer.close();
	ASSERT_TRUE(wait_exit(collector));
	EXPECT_TRUE(exited_with(collector, 1)) << collector.status();
	// The first line comes from the reopen, the other two from the next read of that source, which
	// has no valid descriptor any more.
	EXPECT_EQ(collector.err(), "Reopen pipe: No such file or directory\n"
	                           "read pipe: Bad file descriptor\n"s +
	                               READ_FAILED);
	// The cycle that met the end still sends its 11-byte package without a value; the program ends
	// in the cycle after it.
	EXPECT_EQ(collector.out(), OPENED + reopening("/tmp/src") + wrote(11));
}

// Source 1's FIFO is replaced, while the collector runs, by a hard link
// to source 0's: its reopen refuses the file, so that none of source 0's
// messages goes out as source 1's, and the next read of source 1 fails as
// after a failed reopen.
TEST_F(Collector, ReopenOntoAnotherSourcesFifoIsRefused)
{
	start_device();
	child &collector = start_collector({"/tmp/s0", "/tmp/s1"});
	fifo_writer s0;
	fifo_writer s1;
	ASSERT_TRUE(s0.open("/tmp/s0", collector));
	ASSERT_TRUE(s1.open("/tmp/s1", collector));
	ASSERT_TRUE(s0.put("a\n"));
	ASSERT_TRUE(s1.put("b\n"));
	ASSERT_EQ(packages(collector, 1),
	          std::vector<std::string>{package_of({"a", "b"})});

	ASSERT_EQ(unlink("/tmp/s1"), 0);
	ASSERT_EQ(link("/tmp/s0", "/tmp/s1"), 0);
	s1.close();
	ASSERT_TRUE(s0.put("c\n"));
	ASSERT_TRUE(wait_for("the refused reopen",
	                     [&] {
		                     return contains(
		                         collector.err(),
		                         same_file(0, 1, "/tmp/s0", "/tmp/s1"));
	                     },
	                     10s, {&collector}));
	ASSERT_TRUE(s0.put("d\n"));
	ASSERT_TRUE(wait_exit(collector));
	EXPECT_TRUE(exited_with(collector, 1)) << collector.status();
	// Source 0's value "d", taken in the cycle that failed, is never sent:
	// it is counted as dropped before the exit.
	EXPECT_EQ(collector.err(), same_file(0, 1, "/tmp/s0", "/tmp/s1") +
	                               "read pipe: Bad file descriptor\n" +
	                               dropped(0, 1) + READ_FAILED);
	EXPECT_EQ(
	    packages(collector, 2),
	    (std::vector<std::string>{package_of({"a", "b"}), package_of({"c"})}));
	EXPECT_EQ(collector.out(), OPENED + wrote(package_of({"a", "b"}).size()) +
	                               reopening("/tmp/s1") +
	                               wrote(package_of({"c"}).size()));
}

// The file a descriptor of pid is open on, or "" when it is closed.
std::string file_of(pid_t pid, int fd)
{
	char target[256] = {};
	const std::string link =
	    "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
	const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
	return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// The standard streams a supervisor or the shell ("2>&-") closed before the
// collector started.
struct closed_case : named_case {
	std::vector<int> closed;
};

class ClosedStandardStreams : public Collector,
                              public testing::WithParamInterface<closed_case> {
};

// Each closed one is "/dev/null" before the FIFOs and the device are opened,
// so that neither takes its number: with standard error closed, the device
// would otherwise take descriptor 2 after a reopen and a failed write, and
// get the report lines.
TEST_P(ClosedStandardStreams, AreOpenedOnDevNullAndTheDeviceGetsOnlyPackages)
{
	if (getenv("TELEMETRY_EMULATOR") != nullptr)
		GTEST_SKIP() << "the emulator's own descriptors would take the "
		                "closed numbers before the collector runs";
	const closed_case &c = GetParam();
	start_device();
	std::string script = "exec \"$@\"";
	for (int fd : c.closed)
		script += " " + std::to_string(fd) + (fd == 0 ? "<&-" : ">&-");
	std::vector<std::string> argv = {"sh", "-c", script, "sh"};
	for (const std::string &arg :
	     program_command(program_path("package_sender"), {"/tmp/src"}))
		argv.push_back(arg);
	child &collector = start("package_sender", argv);
	fifo_writer producer;
	ASSERT_TRUE(producer.open("/tmp/src", collector));
	ASSERT_TRUE(producer.put("1\n"));
	ASSERT_EQ(packages(collector, 1),
	          std::vector<std::string>{package_of({"1"})});
	for (int fd : c.closed)
		EXPECT_EQ(file_of(collector.pid(), fd), "/dev/null") << "fd " << fd;

	// A reopen: the FIFO's new end takes a new number.
	producer.close();
	ASSERT_TRUE(wait_blocked_opening(collector));
	ASSERT_TRUE(producer.open("/tmp/src", collector));
	ASSERT_EQ(packages(collector, 2).back(), "SENDER=0x91");
	// A failed write while the stand-in is away: the device is closed, and
	// opened again once it is back.
	ASSERT_TRUE(stop_device());
	ASSERT_TRUE(producer.put("2\n"));
	ASSERT_TRUE(wait_for("the collector to read 2",
	                     [&] { return producer.unread() == 0; }, 10s,
	                     {&collector}));
	ASSERT_TRUE(wait_blocked_reading(collector, "/tmp/src"));
	start_device();
	// Two values in one read: a report line after the package.
	ASSERT_TRUE(producer.put("3\n4\n"));
	auto package_sent = [&](const std::string &value) {
		const std::vector<device_write> &log = device_log();
		return std::any_of(log.begin(), log.end(), [&](const device_write &w) {
			return w.text == package_of({value});
		});
	};
	ASSERT_TRUE(wait_for("the package with 4",
	                     [&] { return package_sent("4"); }, 10s,
	                     {&collector, device}));
	ASSERT_TRUE(producer.put("5\n"));
	ASSERT_TRUE(wait_for("the package with 5",
	                     [&] { return package_sent("5"); }, 10s,
	                     {&collector, device}));
	for (const device_write &w : device_log())
		EXPECT_TRUE(w.failed || w.text.starts_with("SENDER=0x91"))
		    << "the device got \"" << w.text << "\"";
	for (int fd = 0; fd <= 2; fd++) {
		const std::string file = file_of(collector.pid(), fd);
		EXPECT_NE(file, "/tmp/src") << "fd " << fd;
		EXPECT_NE(file, DEVICE) << "fd " << fd;
	}
}

INSTANTIATE_TEST_SUITE_P(Start, ClosedStandardStreams,
                         testing::Values(closed_case{{"StandardError"}, {2}},
                                         closed_case{{"InputAndError"}, {0, 2}},
                                         closed_case{{"AllThree"}, {0, 1, 2}}),
                         case_name());

TEST_F(Collector, MissingDeviceIsReportedOnceEverySourceHasAWriter)
{
	ASSERT_TRUE(remove_device());
	child &collector = start_collector({"/tmp/src"});
	// With the device already removed, a collector that opened it first would have ended by now
	// instead of waiting for a writer.
	ASSERT_TRUE(wait_blocked_opening(collector))
	    << "ended before the source had a writer";
	EXPECT_EQ(collector.err(), "");
	fifo_writer producer;
	ASSERT_TRUE(producer.open("/tmp/src", collector));
	ASSERT_TRUE(wait_exit(collector));
	EXPECT_TRUE(exited_with(collector, 1)) << collector.status();
	EXPECT_EQ(collector.err(),
	          "open /dev/packet_receiver: No such file or directory\n");
	EXPECT_EQ(collector.out(), "");
}

struct failure_case : named_case {
	// Runs in the sandbox after the device is up and before the collector starts.
	std::function<void()> setup;
	std::vector<std::string> paths;
	std::string err;
	// In path order, since each open waits for the collector to reach that FIFO. Empty by default,
	// for cases that fail before a writer is needed.
	std::vector<std::string> writers = {}; // FIFOs given a writer first
};

class StartFailure : public Collector,
                     public testing::WithParamInterface<failure_case> {};

TEST_P(StartFailure, ReportsAndExitsWithStatus1)
{
	const failure_case &c = GetParam();
	start_device();
	// An ASSERT that fails inside the setup leaves the lambda and not this test, which then goes
	// on to start the collector.
	c.setup();
	child &collector = start_collector(c.paths);
	// Holds the writers open until the test ends, so that a repeated source finds a writer on the
	// FIFO and its open does not block.
	std::vector<std::unique_ptr<fifo_writer>> writers;
	for (const std::string &path : c.writers) {
		writers.push_back(std::make_unique<fifo_writer>());
		ASSERT_TRUE(writers.back()->open(path, collector));
	}
	ASSERT_TRUE(wait_exit(collector));
	EXPECT_TRUE(exited_with(collector, 1)) << collector.status();
	EXPECT_EQ(collector.err(), c.err);
}

// A dangling symlink counts as an existing name for mkfifo but fails to open. A directory opens
// for reading and fails at the first read. In the repeated-source cases the last path gets no
// writer of its own, because the one on /tmp/a serves both opens; the symlink case has sources 0,
// 1 and 2, and it is 2 that matches 0.
INSTANTIATE_TEST_SUITE_P(
    Sources, StartFailure,
    testing::Values(
        failure_case{{"FifoCannotBeMade"},
                     [] {},
                     {"/tmp/missing/src"},
                     "mkfifo pipe: No such file or directory\n"},
        failure_case{{"PathCannotBeOpened"},
                     [] { ASSERT_EQ(symlink("/tmp/nowhere", "/tmp/link"), 0); },
                     {"/tmp/link"},
                     "open pipe for reading: No such file or directory\n"},
        failure_case{{"SourceCannotBeRead"},
                     [] { ASSERT_EQ(mkdir("/tmp/dir", 0755), 0); },
                     {"/tmp/dir"},
                     "read pipe: Is a directory\n"s + READ_FAILED},
        // One FIFO as two sources would split its messages between them.
        failure_case{{"OnePathTwice"},
                     [] {},
                     {"/tmp/a", "/tmp/a"},
                     same_file(0, 1, "/tmp/a", "/tmp/a"),
                     {"/tmp/a"}},
        failure_case{{"SymlinkToAnEarlierSource"},
                     [] { ASSERT_EQ(symlink("/tmp/a", "/tmp/b"), 0); },
                     {"/tmp/a", "/tmp/c", "/tmp/b"},
                     same_file(0, 2, "/tmp/a", "/tmp/b"),
                     {"/tmp/a", "/tmp/c"}},
        failure_case{{"HardLinkToAnEarlierSource"},
                     [] {
	                     ASSERT_EQ(mkfifo("/tmp/a", 0600), 0);
	                     // Two names for one FIFO with neither a link to the other, so comparing
	                     // path texts or resolving symlinks would not show that they are the same.
	                     ASSERT_EQ(link("/tmp/a", "/tmp/b"), 0);
                     },
                     {"/tmp/a", "/tmp/b"},
                     same_file(0, 1, "/tmp/a", "/tmp/b"),
                     {"/tmp/a"}}),
    case_name());

} // namespace
} // namespace e2e
