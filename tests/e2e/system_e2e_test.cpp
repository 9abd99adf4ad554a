// The whole path: cpu_freq_writer into /tmp/pipeTwo, package_sender into the
// device stand-in.
#include "sandbox.h"

#include <csignal>
#include <string>
#include <vector>

namespace e2e {
namespace {

class System : public DeviceSandbox {
protected:
	child &start_collector()
	{
		return start_program("package_sender", {PIPE_TWO});
	}
	child &start_producer() { return start_program("cpu_freq_writer"); }

	// The kernel's 2400000 kHz, the stand-in and both programs, up to the
	// first package on the device.
	void start_path()
	{
		set_cpu_freq("2400000\n");
		start_device();
		collector = &start_collector();
		producer = &start_producer();
		ASSERT_FALSE(wait_for_writes(1, {collector, producer, device}).empty());
	}

	child *collector = nullptr;
	child *producer = nullptr;
};

TEST_F(System, KernelReadingReachesTheDeviceOnceASecond)
{
	ASSERT_NO_FATAL_FAILURE(start_path());
	std::vector<device_write> writes =
	    wait_for_writes(4, {collector, producer, device});
	ASSERT_GE(writes.size(), 4U);
	for (const device_write &w : writes) {
		EXPECT_EQ(w.count, 34U);
		EXPECT_EQ(w.text, package_of({"2.400"}));
	}
	// From the second package on: the first may have waited for the
	// device's open as well.
	double period =
	    static_cast<double>(writes[3].time_us - writes[1].time_us) / 2e6;
	EXPECT_GT(period, 0.8);
	EXPECT_LT(period, 2.0);

	ASSERT_TRUE(wait_for("both programs' progress lines",
	                     [&] {
		                     return contains(collector->out(), wrote(34)) &&
		                            contains(producer->out(),
		                                     wrote_cpu_freq("2.400"));
	                     },
	                     5s, {collector, producer}));
	EXPECT_EQ(collector->out().rfind(OPENED, 0), 0U);
	EXPECT_EQ(collector->err(), "");
	EXPECT_EQ(producer->err(), "");
}

TEST_F(System, CollectorWaitsForANewProducerWhenOneLeaves)
{
	ASSERT_NO_FATAL_FAILURE(start_path());
	producer->stop();
	ASSERT_TRUE(wait_for(
	    "the reopen line",
	    [&] { return contains(collector->out(), reopening(PIPE_TWO)); }, 5s,
	    {collector}));

	set_cpu_freq("1800000\n");
	std::size_t before = device_log().size();
	child &second = start_producer();
	ASSERT_TRUE(wait_for("a reading of the new producer",
	                     [&] {
		                     for (const device_write &w : device_log())
			                     if (w.text == package_of({"1.800"}))
				                     return true;
		                     return false;
	                     },
	                     10s, {collector, &second}));
	// Only the cycle that saw the end went out without a value.
	std::vector<device_write> writes = device_log();
	ASSERT_GT(writes.size(), before);
	EXPECT_EQ(writes[before].text, "SENDER=0x91");
}

TEST_F(System, ProducerEndsByBrokenPipeWhenTheCollectorEnds)
{
	ASSERT_NO_FATAL_FAILURE(start_path());
	collector->stop();
	ASSERT_TRUE(wait_exit(*producer, 5s));
	EXPECT_TRUE(killed_by(*producer, SIGPIPE)) << producer->status();
}

} // namespace
} // namespace e2e
