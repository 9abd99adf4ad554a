// package_sender's summaries over more than their minute, run for real: a
// flooded source and sources that never fit give a few lines a minute whose
// counts add up exactly.  They take 70 s each, so they are system tests.
#include "sandbox.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// How long each run lasts: more than the summaries' minute.
constexpr auto RUN = 70s;

class LongReports : public DeviceSandbox {};

// The lines of err that begin with prefix.
std::size_t lines_beginning(const std::string &err, const std::string &prefix)
{
	std::istringstream lines(err);
	std::size_t n = 0;
	for (std::string line; std::getline(lines, line);)
		if (line.rfind(prefix, 0) == 0)
			n++;
	return n;
}

// A source flooded for 70 s: at most three "dropped" lines (at once, the
// minute's summary, the rest at the stop), whose counts are every message
// the collector read and did not send.
TEST_F(LongReports, AFloodedSourceGivesAtMostThreeDroppedLines)
{
	start_device();
	child &collector = start_program("package_sender", {"/tmp/src"});
	fifo_writer writer;
	ASSERT_TRUE(writer.open("/tmp/src", collector));
	long written = 0;
	// A message every 10 ms for 70 s: the flood is the load under test.
	const steady_clock::time_point end = steady_clock::now() + RUN;
	while (steady_clock::now() < end) {
		ASSERT_TRUE(writer.put(std::to_string(written) + "\n"));
		written++;
		ASSERT_TRUE(collector.running()) << transcript();
		std::this_thread::sleep_for(10ms);
	}
	ASSERT_TRUE(wait_for("the collector to take every message",
	                     [&] { return writer.unread() == 0; }, 10s,
	                     {&collector}));
	ASSERT_TRUE(wait_blocked_reading(collector, "/tmp/src"));
	long sent = 0;
	for (const device_write &w : device_log())
		if (contains(w.text, " VALUE_ID=0 "))
			sent++;

	collector.stop(SIGTERM);
	EXPECT_TRUE(killed_by(collector, SIGTERM)) << collector.status();
	const std::string &err = collector.err();
	EXPECT_LE(lines_beginning(err, "Source 0: dropped "), 3U) << err;
	EXPECT_EQ(lines_beginning(err, ""), lines_beginning(err, "Source 0: "))
	    << err;
	EXPECT_EQ(dropped_total(err, 0), written - sent)
	    << written << " written, " << sent << " sent\n"
	    << err;
}

// 200 sources of which 190 never fit: at most two "Package full" lines for
// each in 70 s, and, after the stop, counts that are every package.
TEST_F(LongReports, SourcesThatNeverFitGiveAtMostTwoLinesEachIn70s)
{
	constexpr std::size_t SOURCES = 200;
	constexpr std::size_t FIT = 10; // of 5-character values
	start_device();
	std::vector<std::string> paths;
	for (std::size_t k = 0; k < SOURCES; k++)
		paths.push_back("/tmp/s" + std::to_string(k));
	child &collector = start_program("package_sender", paths);
	std::vector<std::unique_ptr<fifo_writer>> writers;
	for (const std::string &path : paths) {
		writers.push_back(std::make_unique<fifo_writer>());
		ASSERT_TRUE(writers.back()->open(path, collector));
	}

	// Every source gets a value every 20 ms, more than one a cycle.
	std::atomic<bool> stopping = false;
	std::atomic<int> error = 0;
	std::thread feeder([&] {
		while (!stopping) {
			for (const auto &w : writers)
				if (write(w->fd(), "12345\n", 6) != 6)
					error = errno;
			std::this_thread::sleep_for(20ms);
		}
	});
	struct joiner {
		std::atomic<bool> &stopping;
		std::thread &thread;
		void join()
		{
			stopping = true;
			if (thread.joinable())
				thread.join();
		}
		~joiner() { join(); }
	} feeding{stopping, feeder};

	ASSERT_FALSE(wait_for_writes(1, {&collector, device}).empty());
	const steady_clock::time_point end = steady_clock::now() + RUN;
	while (steady_clock::now() < end) {
		ASSERT_TRUE(collector.running()) << transcript();
		ASSERT_EQ(error, 0) << strerror(error);
		device_log();
		std::this_thread::sleep_for(100ms);
	}
	const std::string in_70s = collector.err();
	for (std::size_t k = 0; k < SOURCES; k++) {
		const std::string prefix = "Package full: ";
		std::istringstream lines(in_70s);
		std::size_t n = 0;
		for (std::string line; std::getline(lines, line);)
			if (line == left_out(k).substr(0, left_out(k).size() - 1) ||
			    (line.rfind(prefix, 0) == 0 &&
			     contains(line, " values of source " + std::to_string(k) +
			                        " left out in ")))
				n++;
		EXPECT_LE(n, k < FIT ? 0U : 2U) << "source " << k;
	}

	feeding.join();
	ASSERT_EQ(error, 0) << strerror(error);
	for (const auto &w : writers)
		ASSERT_TRUE(wait_for("the collector to take every value",
		                     [&] { return w->unread() == 0; }, 10s,
		                     {&collector}));
	ASSERT_TRUE(wait_blocked_reading(collector, paths[0]));
	const auto packages = static_cast<long>(device_log().size());
	collector.stop(SIGTERM);
	EXPECT_TRUE(killed_by(collector, SIGTERM)) << collector.status();
	for (std::size_t k = FIT; k < SOURCES; k++)
		EXPECT_EQ(left_out_total(collector.err(), k), packages)
		    << "source " << k;
}

} // namespace
} // namespace e2e
