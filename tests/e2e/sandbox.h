// End-to-end harness: a private mount namespace per test with its own /tmp,
// /dev and cpufreq file, the real binaries as children, and the device
// stand-in's record of what reached "/dev/packet_receiver".
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "child.h"
#include "device_log.h"
#include "fifo.h"
#include "messages.h"
#include "named_case.h"
#include "sandbox_mounts.h"

namespace e2e {

// The project's programs (package_sender, cpu_freq_writer) are taken from
// TELEMETRY_BIN_DIR when it is set, else from this build.  When
// TELEMETRY_EMULATOR is set, a command prefix of words separated by blanks
// (say "qemu-arm-static -L /usr/arm-linux-gnueabihf"), they run through it,
// so that a cross build is tested on this machine.  The device stand-in and
// the harness's own tools always run natively from this build.
std::string program_path(const char *name);
// The command that runs the project's program at path, with args.
std::vector<std::string>
program_command(const std::string &path,
                const std::vector<std::string> &args = {});
std::string tool_path(const char *name);

// True when the sandbox runs as the real root, which can run children as
// other users; false in a user namespace.
bool can_switch_users();

// True while a FUSE file system (the device stand-in) is mounted at DEVICE.
bool device_mounted();

// The state letter of /proc/PID/stat: 'S' asleep, 'T' stopped, '?' when it
// cannot be read.
char process_state(pid_t pid);
// True while pid sleeps in a read() of the descriptor it holds on path: it
// has taken all there was and waits for more.
bool blocked_reading(pid_t pid, const std::string &path);
// True while pid sleeps in an open(), as a FIFO's open waits for the other
// end.
bool blocked_opening(pid_t pid);
// The descriptors pid holds open, lowest first; none when it cannot be read.
std::vector<int> open_descriptors(pid_t pid);

// Sets up the simulated cpufreq file with the given text and mode, creating
// the tmpfs over CPU_DIR on first use.
void set_cpu_freq(const std::string &text, mode_t mode = 0444);
void remove_cpu_freq();

// Writes bytes to a file, creating it.
void write_file(const std::string &path, const std::string &bytes,
                mode_t mode = 0644);

// Base fixture: every test runs in its own sandbox; children are stopped and
// the stand-in unmounted at the end.
class Sandbox : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	child &start(const std::string &name, const std::vector<std::string> &argv,
	             const spawn_options &options = {});
	// Starts one of the project's programs by name, through the emulator
	// where one is set.
	child &start_program(const char *name,
	                     const std::vector<std::string> &args = {},
	                     const spawn_options &options = {});

	// Mounts the device stand-in at DEVICE, recording into DEVICE_LOG; again
	// after stop_device, a new stand-in that adds to the same record.
	child &start_device(const std::vector<std::string> &extra = {});
	// Takes the device away: the stand-in ends on SIGTERM and unmounts,
	// leaving the placeholder, which takes no writes.
	testing::AssertionResult stop_device();
	// Removes DEVICE altogether (placeholder or stand-in).
	testing::AssertionResult remove_device();

	// Polls until done() holds, pumping every child; fails when the deadline
	// passes or a child in must_live has ended first.
	testing::AssertionResult
	wait_for(const std::string &what, const std::function<bool()> &done,
	         steady_clock::duration timeout = 10s,
	         const std::vector<child *> &must_live = {});
	// What the device stand-in has recorded so far, each line read once it
	// is whole; a line not in the record's form is a fatal failure.
	const std::vector<device_write> &device_log();
	// Waits until the device has recorded at least n writes; returns all it
	// has recorded by then.
	std::vector<device_write>
	wait_for_writes(std::size_t n, const std::vector<child *> &must_live,
	                steady_clock::duration timeout = 10s);
	// Waits until c sleeps in a read of its descriptor on path (see
	// blocked_reading), failing when c ends first.
	testing::AssertionResult
	wait_blocked_reading(child &c, const std::string &path,
	                     steady_clock::duration timeout = 10s);
	// Waits until c sleeps in an open (see blocked_opening).
	testing::AssertionResult
	wait_blocked_opening(child &c, steady_clock::duration timeout = 10s);
	// Waits until child ends; fails with its output when it does not.
	testing::AssertionResult wait_exit(child &c,
	                                   steady_clock::duration timeout = 10s);

	// What every child printed, for failure messages.
	std::string transcript();

	std::vector<std::unique_ptr<child>> children;
	child *device = nullptr; // the stand-in started last

private:
	int log_fd_ = -1;
	std::string log_part_; // the start of a line not yet whole
	std::vector<device_write> log_;
};

// For tests that mount the device stand-in: skipped, with the reason, where
// FUSE cannot be used (except under CI, where that fails).
class DeviceSandbox : public Sandbox {
protected:
	void SetUp() override;
};

// Where the machine cannot give a test what it needs: skipped with the
// reason, except under CI, where every test must run.
#define SKIP_OR_FAIL_UNDER_CI(why)                                             \
	do {                                                                       \
		if (getenv("CI") != nullptr)                                           \
			FAIL() << (why);                                                   \
		GTEST_SKIP() << (why);                                                 \
	} while (0)

bool contains(const std::string &text, const std::string &part);
std::size_t count_of(const std::string &text, const std::string &part);

} // namespace e2e
