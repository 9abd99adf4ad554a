// package_sender as a sampler: each package carries every source's newest
// reading, whatever the producers' pace, and what it passes over is counted.
#include "producer.h"
#include "sandbox.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace e2e {
namespace {

// The message numbered seq: the number, zero-filled to width, then the rest.
std::string numbered(std::size_t seq, std::size_t width,
                     const std::string &rest)
{
	std::string number = std::to_string(seq);
	if (number.size() < width)
		number.insert(0, width - number.size(), '0');
	return number + rest;
}

// The tests' producer on a thread of the test: numbered messages ended by
// "\n", each number zero-filled to width and followed by padding bytes
// 'p', and the record of when each write was made and had returned (on the
// clock the device stand-in stamps packages with).
class numbered_producer {
public:
	explicit numbered_producer(std::size_t padding = 0, int width = 0)
	{
		options_.width = width;
		options_.padding = padding;
		options_.ends = "lf";
	}
	~numbered_producer() { stop(); }
	numbered_producer(const numbered_producer &) = delete;
	numbered_producer &operator=(const numbered_producer &) = delete;

	// Opens path's write end once reader has it open.
	testing::AssertionResult open(const std::string &path, child &reader,
	                              bool nonblocking = false)
	{
		return end_.open(path, reader, 10s, nonblocking);
	}

	// Writes one message every period, on a thread of its own, until
	// stop().
	void run(steady_clock::duration period)
	{
		options_.interval_us = static_cast<long>(
		    std::chrono::duration_cast<std::chrono::microseconds>(period)
		        .count());
		producer::store(record_->header.stop, 0);
		thread_ = std::thread([this] {
			if (const int failed =
			        producer::produce(end_.fd(), options_, record_.get()))
				error_ = failed;
		});
	}
	void stop()
	{
		producer::store(record_->header.stop, 1);
		if (thread_.joinable())
			thread_.join();
	}

	// One message, numbered next; false when the write was not whole.
	bool write_next()
	{
		const int failed = producer::write_message(end_.fd(), options_,
		                                           record_.get(), &random_);
		if (failed != 0)
			error_ = failed;
		return failed == 0;
	}

	// When write number seq had returned.
	std::vector<std::int64_t> returned() const
	{
		return times(&producer::message_record::returned_ns);
	}
	// When write number seq was about to be made.
	std::vector<std::int64_t> started() const
	{
		return times(&producer::message_record::started_ns);
	}
	int error() const { return error_; }

private:
	// A time of every message whose write had returned, in order.
	std::vector<std::int64_t>
	times(std::int64_t producer::message_record::*field) const
	{
		std::vector<std::int64_t> us;
		const std::uint32_t count = producer::load(record_->header.count);
		for (std::uint32_t seq = 0; seq < count; seq++) {
			const producer::message_record &m = record_->messages[seq];
			if (producer::load(m.writes) == 0)
				break;
			us.push_back(m.*field / 1000);
		}
		return us;
	}

	fifo_writer end_;
	producer::options options_ = {};
	std::uint64_t random_ = 0;
	std::unique_ptr<producer::record> record_ =
	    std::make_unique<producer::record>();
	std::thread thread_;
	std::atomic<int> error_ = 0;
};

// The numbers package text carries, by source index; -1 where it has none.
std::vector<long> numbers_in(const std::string &package, std::size_t sources)
{
	std::vector<long> numbers(sources, -1);
	static const std::regex pair(" VALUE_ID=([0-9]+) VALUE=([0-9]+)");
	for (std::sregex_iterator it(package.begin(), package.end(), pair), end;
	     it != end; ++it) {
		std::size_t k = std::stoul((*it)[1]);
		if (k < sources)
			numbers[k] = std::stol((*it)[2]);
	}
	return numbers;
}

// The newest message whose write had returned before time, or -1.
long newest_before(const std::vector<std::int64_t> &returned, std::int64_t time)
{
	long newest = -1;
	for (std::size_t seq = 0; seq < returned.size() && returned[seq] < time;
	     seq++)
		newest = static_cast<long>(seq);
	return newest;
}

class Sampler : public DeviceSandbox {
protected:
	child &start_collector(const std::vector<std::string> &paths)
	{
		return start_program("package_sender", paths);
	}

	// Checks every package after the first: no source's value is older than
	// its newest message whose write had returned before the package before
	// it reached the device.
	void expect_at_most_one_cycle_behind(
	    const std::vector<device_write> &writes,
	    const std::vector<std::vector<std::int64_t>> &returned)
	{
		for (std::size_t i = 1; i < writes.size(); i++) {
			std::vector<long> got = numbers_in(writes[i].text, returned.size());
			for (std::size_t k = 0; k < returned.size(); k++) {
				long due = newest_before(returned[k], writes[i - 1].time_us);
				EXPECT_GE(got[k], due) << "package " << i << " source " << k
				                       << ": " << writes[i].text;
			}
		}
	}
};

// The device, and the collector on /tmp/s0 and /tmp/s1 with p0 and p1 as
// their producers, set up before each test.
class TwoSources : public Sampler {
protected:
	void SetUp() override
	{
		Sampler::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		start_device();
		collector = &start_collector({"/tmp/s0", "/tmp/s1"});
		ASSERT_TRUE(p0.open("/tmp/s0", *collector));
		ASSERT_TRUE(p1.open("/tmp/s1", *collector));
	}
	// The producers stop while the collector still reads their FIFOs.
	void TearDown() override
	{
		p0.stop();
		p1.stop();
		Sampler::TearDown();
	}

	child *collector = nullptr;
	numbered_producer p0;
	numbered_producer p1;
};

// Source 0 falls silent while source 1 goes on: the cycle waits in the read
// of source 0, and what source 1 writes meanwhile piles up in its FIFO.  The
// package after source 0's next value carries source 1's newest, the older
// ones counted as dropped, and the packages after it stay fresh.
TEST_F(TwoSources, AfterAStalledSourceEveryPackageCarriesFreshValues)
{
	ASSERT_TRUE(p0.write_next());
	ASSERT_TRUE(p1.write_next());
	std::vector<device_write> writes = wait_for_writes(1, {collector, device});
	ASSERT_EQ(writes.size(), 1U);
	EXPECT_EQ(writes[0].text, package_of({"0", "0"}));

	// The stall: the next cycle waits on source 0, and source 1's messages
	// stay in its FIFO for as long as source 0 is silent.
	constexpr int piled = 3;
	ASSERT_TRUE(wait_blocked_reading(*collector, "/tmp/s0"));
	for (int i = 0; i < piled; i++)
		ASSERT_TRUE(p1.write_next());
	ASSERT_TRUE(wait_blocked_reading(*collector, "/tmp/s0"));
	EXPECT_EQ(device_log().size(), 1U) << "a package while source 0 was silent";

	ASSERT_TRUE(p0.write_next());
	writes = wait_for_writes(2, {collector, device});
	ASSERT_EQ(writes.size(), 2U);
	EXPECT_EQ(writes[1].text, package_of({"1", std::to_string(piled)}));
	ASSERT_TRUE(wait_for(
	    "the dropped report",
	    [&] { return contains(collector->err(), dropped(1, piled - 1)); }, 5s,
	    {collector}));
	EXPECT_EQ(collector->err(), dropped(1, piled - 1));

	// Going on at their own paces, source 1 the slower, as it was.
	p0.run(50ms);
	p1.run(300ms);
	writes = wait_for_writes(6, {collector, device});
	p0.stop();
	p1.stop();
	ASSERT_EQ(p0.error(), 0);
	ASSERT_EQ(p1.error(), 0);
	expect_at_most_one_cycle_behind(writes, {p0.returned(), p1.returned()});
}

TEST_F(Sampler, FastProducerNeverBlocksAndEveryValueIsAccountedFor)
{
	start_device();
	child &collector = start_collector({"/tmp/src"});
	// 100-byte messages: 8 digits, 91 bytes of padding and the line end.
	const std::string padding(91, 'p');
	numbered_producer producer(padding.size(), 8);
	ASSERT_TRUE(producer.open("/tmp/src", collector, true));
	// A write that would block ends the thread and shows as its error.
	producer.run(1ms);
	// The flood lasts 3 s: that is the load under test, not a wait for an
	// event.
	std::this_thread::sleep_for(3s);
	producer.stop();
	ASSERT_EQ(producer.error(), 0)
	    << "the producer's write failed: " << strerror(producer.error());
	// One last message marks the end: as the newest it is sent, whatever
	// came with it.
	ASSERT_TRUE(producer.write_next());
	const std::vector<std::int64_t> returned = producer.returned();
	const auto written = static_cast<long>(returned.size());

	std::vector<device_write> writes;
	ASSERT_TRUE(wait_for("the last message on the device",
	                     [&] {
		                     writes = device_log();
		                     return !writes.empty() &&
		                            numbers_in(writes.back().text, 1)[0] ==
		                                written - 1;
	                     },
	                     10s, {&collector, device}));
	long previous = -1;
	for (const device_write &w : writes) {
		ASSERT_FALSE(w.failed);
		long seq = numbers_in(w.text, 1)[0];
		ASSERT_GT(seq, previous) << w.text;
		EXPECT_EQ(w.text, package_of({numbered(static_cast<std::size_t>(seq), 8,
		                                       padding)}));
		previous = seq;
	}
	const auto delivered = static_cast<long>(writes.size());
	// What is counted and not yet written comes at the stop.
	ASSERT_TRUE(wait_blocked_reading(collector, "/tmp/src"));
	collector.stop(SIGTERM);
	EXPECT_TRUE(killed_by(collector, SIGTERM)) << collector.status();
	EXPECT_EQ(delivered + dropped_total(collector.err(), 0), written)
	    << written << " written, " << delivered << " sent\n"
	    << collector.err();
	expect_at_most_one_cycle_behind(writes, {returned});
}

// The pid of the one child of parent, or -1.
pid_t child_of(pid_t parent)
{
	std::string path = "/proc/" + std::to_string(parent) + "/task/" +
	                   std::to_string(parent) + "/children";
	std::ifstream children(path);
	pid_t pid = -1;
	if (!(children >> pid))
		return -1;
	return pid;
}

// A writer that opens, writes one message and closes while the collector
// is between the end of file of the last one and its reopen loses nothing:
// the collector's close of the old end is held back by strace to widen the
// window.
TEST_F(Sampler, ReopenLosesNothingAWriterWroteInBetween)
{
	if (getenv("TELEMETRY_EMULATOR") != nullptr)
		GTEST_SKIP() << "strace would delay the emulator's own calls, not "
		                "the collector's";
	start_device();
	// The tracee ends with strace, by its parent-death signal, also when
	// the test process is killed.
	std::vector<std::string> argv = {"strace",
	                                 "-qq",
	                                 "-o",
	                                 "/dev/null",
	                                 "-e",
	                                 "trace=close",
	                                 "-e",
	                                 "inject=close:delay_enter=150000",
	                                 "/usr/bin/setpriv",
	                                 "--pdeathsig",
	                                 "KILL"};
	for (const std::string &arg :
	     program_command(program_path("package_sender"), {"/tmp/src"}))
		argv.push_back(arg);
	child &traced = start("strace package_sender", argv);
	// strace leaves its tracee running when it is stopped itself.
	struct tracee_guard {
		child &tracer;
		~tracee_guard()
		{
			pid_t pid = child_of(tracer.pid());
			if (pid > 0)
				kill(pid, SIGKILL);
		}
	} guard{traced};

	constexpr int messages = 24;
	fifo_writer writer;
	for (int seq = 0; seq < messages; seq++) {
		ASSERT_TRUE(writer.open("/tmp/src", traced)) << "writer " << seq;
		ASSERT_TRUE(writer.put(std::to_string(seq) + "\n"));
		writer.close();
		// Gaps around the cycle and the held-back close.
		std::this_thread::sleep_for(std::chrono::milliseconds(seq % 4 * 90));
	}
	std::vector<device_write> writes;
	ASSERT_TRUE(wait_for("the last message on the device",
	                     [&] {
		                     writes = device_log();
		                     for (const device_write &w : writes)
			                     if (numbers_in(w.text, 1)[0] == messages - 1)
				                     return true;
		                     return false;
	                     },
	                     15s, {&traced, device}));
	long delivered = 0;
	long previous = -1;
	for (const device_write &w : writes) {
		long seq = numbers_in(w.text, 1)[0];
		if (seq < 0)
			continue;
		EXPECT_GT(seq, previous) << w.text;
		previous = seq;
		delivered++;
	}
	// The last writer's close at least is seen.
	EXPECT_TRUE(
	    wait_for("a reopen",
	             [&] { return contains(traced.out(), reopening("/tmp/src")); },
	             5s, {&traced}));
	// What is counted and not yet written comes at the stop, sent to the
	// collector alone so that strace does not take it.
	const pid_t collector = child_of(traced.pid());
	ASSERT_GT(collector, 0);
	ASSERT_TRUE(wait_for("the collector to wait for a writer",
	                     [&] { return blocked_opening(collector); }, 10s,
	                     {&traced}));
	kill(collector, SIGTERM);
	ASSERT_TRUE(wait_exit(traced));
	EXPECT_EQ(delivered + dropped_total(traced.err(), 0), messages)
	    << delivered << " sent, " << dropped_total(traced.err(), 0)
	    << " dropped of " << messages << "\n"
	    << traced.out() << traced.err();
}

// How many packages brought source k a value of its own: each new number
// counts once.
long delivered_to(const std::vector<device_write> &writes, std::size_t k,
                  std::size_t sources)
{
	long delivered = 0;
	long previous = -1;
	for (const device_write &w : writes) {
		const long seq = numbers_in(w.text, sources)[k];
		if (seq >= 0 && seq != previous)
			delivered++;
		previous = std::max(previous, seq);
	}
	return delivered;
}

// While source 1 waits 2 s for a new writer, source 0's producer goes on:
// the package after the wait carries source 0's newest value, not the one
// read before the wait.
TEST_F(Sampler, AfterAWaitForAWriterTheValuesReadBeforeItAreFresh)
{
	start_device();
	child &collector = start_collector({"/tmp/s0", "/tmp/s1"});
	numbered_producer p0;
	fifo_writer first;
	ASSERT_TRUE(p0.open("/tmp/s0", collector));
	ASSERT_TRUE(first.open("/tmp/s1", collector));
	ASSERT_TRUE(first.put("1\n"));
	p0.run(100ms);
	ASSERT_FALSE(wait_for_writes(1, {&collector, device}).empty());

	first.close();
	// The reopen of source 1 waits for a new writer.
	ASSERT_TRUE(wait_blocked_opening(collector));
	// The writer is away for 2 s: that is the behaviour under test.
	std::this_thread::sleep_for(2s);
	const std::int64_t back = realtime_us();
	const long due = newest_before(p0.returned(), back);
	numbered_producer p1;
	ASSERT_TRUE(p1.open("/tmp/s1", collector));
	p1.run(100ms);
	std::vector<device_write> writes;
	ASSERT_TRUE(wait_for("a package after the wait",
	                     [&] {
		                     writes = device_log();
		                     return !writes.empty() &&
		                            writes.back().time_us > back;
	                     },
	                     10s, {&collector, device}));
	std::size_t after = 0;
	while (writes[after].time_us < back)
		after++;
	EXPECT_GE(numbers_in(writes[after].text, 2)[0], due)
	    << "the first package after the wait: " << writes[after].text;

	p0.stop();
	p1.stop();
	ASSERT_EQ(p0.error(), 0);
	ASSERT_TRUE(p0.write_next()); // the last one, for the counts
	const long last = static_cast<long>(p0.returned().size()) - 1;
	ASSERT_TRUE(p1.write_next());
	ASSERT_TRUE(wait_for("the last message of source 0 on the device",
	                     [&] {
		                     writes = device_log();
		                     return numbers_in(writes.back().text, 2)[0] ==
		                            last;
	                     },
	                     10s, {&collector, device}));
	// What is counted and not yet written comes at the stop.
	ASSERT_TRUE(wait_blocked_reading(collector, "/tmp/s0"));
	collector.stop(SIGTERM);
	EXPECT_TRUE(killed_by(collector, SIGTERM)) << collector.status();
	EXPECT_EQ(delivered_to(writes, 0, 2) + dropped_total(collector.err(), 0),
	          last + 1)
	    << last + 1 << " written, " << delivered_to(writes, 0, 2) << " sent\n"
	    << collector.err();
}

// Source 0's writer leaves an unfinished message, its last value, and a new
// writer writes there at once, while source 1 waits in its reopen: the
// package after the wait carries the new writer's newest message, and the
// unfinished one counts as dropped.
TEST_F(Sampler, AfterAWaitForAWriterALeftWritersLastValueGivesWayToANewerOne)
{
	start_device();
	child &collector = start_collector({"/tmp/s0", "/tmp/s1"});
	fifo_writer first0;
	fifo_writer first1;
	ASSERT_TRUE(first0.open("/tmp/s0", collector));
	ASSERT_TRUE(first1.open("/tmp/s1", collector));
	ASSERT_TRUE(first0.put("1\n"));
	ASSERT_TRUE(first1.put("x\n"));
	std::vector<device_write> writes = wait_for_writes(1, {&collector, device});
	ASSERT_EQ(writes.size(), 1U);
	EXPECT_EQ(writes[0].text, package_of({"1", "x"}));

	ASSERT_TRUE(first0.put("tail"));
	first0.close();
	first1.close();
	// Source 1's reopen waits only once source 0's read has taken the tail
	// at its end of file.
	ASSERT_TRUE(wait_blocked_opening(collector));
	ASSERT_TRUE(contains(collector.out(), reopening("/tmp/s0")));
	fifo_writer next0; // the FIFO's old read end is open: no wait
	ASSERT_TRUE(next0.open("/tmp/s0", collector));
	ASSERT_TRUE(next0.put("2\n3\n"));
	// Source 1's writer is away for longer than a pause: that is the
	// behaviour under test.
	std::this_thread::sleep_for(1s);
	fifo_writer next1;
	ASSERT_TRUE(next1.open("/tmp/s1", collector));
	writes = wait_for_writes(2, {&collector, device});
	ASSERT_EQ(writes.size(), 2U);
	EXPECT_EQ(writes[1].text, package_of({"3"})) << "the first package after "
	                                                "the wait";
	ASSERT_TRUE(
	    wait_for("the dropped report",
	             [&] { return contains(collector.err(), dropped(0, 2)); }, 5s,
	             {&collector}));

	// The reopen of source 0 finds the new writer there.
	ASSERT_TRUE(next0.put("4\n"));
	ASSERT_TRUE(next1.put("y\n"));
	writes = wait_for_writes(3, {&collector, device});
	ASSERT_EQ(writes.size(), 3U);
	EXPECT_EQ(writes[2].text, package_of({"4", "y"}));
	EXPECT_EQ(collector.err(), dropped(0, 2));
}

// A 1 Hz source 1 holds every cycle up for most of a second; source 0's
// 20 Hz producer's value in each package is one written within the last
// 250 ms before source 1's message came.
TEST_F(TwoSources, BehindASlowSourceAFastOnesValueIsFresh)
{
	p0.run(50ms);
	p1.run(1s);
	std::vector<device_write> writes = wait_for_writes(5, {collector, device});
	p0.stop();
	p1.stop();
	ASSERT_EQ(p0.error(), 0);
	ASSERT_EQ(p1.error(), 0);
	ASSERT_GE(writes.size(), 5U);

	const std::vector<std::int64_t> returned0 = p0.returned();
	const std::vector<std::int64_t> started1 = p1.started();
	for (const device_write &w : writes) {
		const std::vector<long> got = numbers_in(w.text, 2);
		ASSERT_GE(got[1], 0) << w.text;
		const std::int64_t came = started1[static_cast<std::size_t>(got[1])];
		EXPECT_GE(got[0], newest_before(returned0, came - 250'000)) << w.text;
	}
}

} // namespace
} // namespace e2e
