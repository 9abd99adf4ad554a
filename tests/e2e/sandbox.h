// End-to-end harness: a private mount namespace per test with its own /tmp,
// /dev and cpufreq file, the real binaries as children, and the device
// stand-in's record of what reached "/dev/packet_receiver".
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace e2e {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

inline constexpr const char *DEVICE = "/dev/packet_receiver";
inline constexpr const char *DEVICE_LOG = "/tmp/device.log";
inline constexpr const char *CPU_DIR = "/sys/devices/system/cpu/cpu0";
inline constexpr const char *FREQ_FILE =
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq";

// Enters a fresh private mount namespace (through a user namespace when not
// root) with tmpfs on /tmp and a /dev of the few nodes programs need, plus an
// empty regular file at DEVICE for the stand-in to mount on.  Returns an
// empty string, or why it could not.
std::string enter_sandbox();

// True when the sandbox runs as the real root, which can run children as
// other users; false in a user namespace.
bool can_switch_users();

// Empty when the FUSE device can be used here, else why not.
std::string fuse_problem();

struct spawn_options {
	bool ignore_sigpipe = false;  // handed down as the starting disposition
	uid_t uid = static_cast<uid_t>(-1);  // run as this user when set
};

// A child process whose standard output is a terminal (so that progress
// lines come as they are printed) and whose standard error is a pipe.
class child {
public:
	child(std::string name, const std::vector<std::string> &argv,
	      const spawn_options &options);
	~child();
	child(const child &) = delete;
	child &operator=(const child &) = delete;

	// Reads what the child has printed so far, without blocking.
	void pump();
	// True while the child has not been reaped.
	bool running();
	// Sends sig and waits up to grace for the end, then kills.
	void stop(int sig = SIGTERM, clock::duration grace = 3s);
	// Waits up to timeout for the end; returns false on timeout.
	bool wait_exit(clock::duration timeout);

	const std::string &name() const { return name_; }
	const std::string &out() { pump(); return out_; }
	const std::string &err() { pump(); return err_; }
	int status() const { return status_; }  // as waitpid gives it
	pid_t pid() const { return pid_; }

private:
	static void drain(int &fd, std::string &into);

	std::string name_;
	pid_t pid_ = -1;
	int out_fd_ = -1;
	int err_fd_ = -1;
	std::string out_;
	std::string err_;
	int status_ = 0;
	bool reaped_ = false;
};

// One write() the device stand-in received: its text (non-printing bytes
// escaped as \xNN, backslash as \\), or a write it failed with EIO.
struct device_write {
	double time;  // seconds
	bool failed;
	std::size_t count;
	std::string text;
};

std::vector<device_write> read_device_log();

// Sets up the simulated cpufreq file with the given text and mode, creating
// the tmpfs over CPU_DIR on first use.
void set_cpu_freq(const std::string &text, mode_t mode = 0444);
void remove_cpu_freq();

std::string binary(const char *name);  // path of a built program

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
	// Mounts the device stand-in at DEVICE, recording into DEVICE_LOG.
	child &start_device(const std::vector<std::string> &extra = {});

	// Polls until done() holds, pumping every child; fails when the deadline
	// passes or a child in must_live has ended first.
	testing::AssertionResult wait_for(const std::string &what,
	                                  const std::function<bool()> &done,
	                                  clock::duration timeout = 10s,
	                                  const std::vector<child *> &must_live = {});
	// Waits until the device has recorded at least n writes; returns them.
	std::vector<device_write> wait_for_writes(std::size_t n,
	                                          const std::vector<child *> &must_live,
	                                          clock::duration timeout = 10s);
	// Waits until child ends; fails with its output when it does not.
	testing::AssertionResult wait_exit(child &c, clock::duration timeout = 10s);

	// What every child printed, for failure messages.
	std::string transcript();

	std::vector<std::unique_ptr<child>> children;
	child *device = nullptr;
};

// For tests that mount the device stand-in: skipped, with the reason, where
// FUSE cannot be used (except under CI, where that fails).
class DeviceSandbox : public Sandbox {
protected:
	void SetUp() override;
};

// The write end of a FIFO, opened with a deadline: it waits for the path to
// appear and for a reader to open it, failing when reader ends first.
class fifo_writer {
public:
	fifo_writer() = default;
	~fifo_writer();
	fifo_writer(const fifo_writer &) = delete;
	fifo_writer &operator=(const fifo_writer &) = delete;

	testing::AssertionResult open(const std::string &path, child &reader,
	                              clock::duration timeout = 10s);
	testing::AssertionResult put(const std::string &bytes);
	void close();

private:
	int fd_ = -1;
};

// The read end of a FIFO, opened with a deadline, read with a deadline.
class fifo_reader {
public:
	fifo_reader() = default;
	~fifo_reader();
	fifo_reader(const fifo_reader &) = delete;
	fifo_reader &operator=(const fifo_reader &) = delete;

	testing::AssertionResult open(const std::string &path,
	                              clock::duration timeout = 10s);
	// Reads what arrives within timeout (at least one byte unless none came).
	std::string read_some(clock::duration timeout);
	// Reads until want bytes have arrived or timeout passes.
	std::string read_bytes(std::size_t want, clock::duration timeout);
	void close();

private:
	int fd_ = -1;
};

// Where the machine cannot give a test what it needs: skipped with the
// reason, except under CI, where every test must run.
#define SKIP_OR_FAIL_UNDER_CI(why)                                            \
	do {                                                                  \
		if (getenv("CI") != nullptr)                                  \
			FAIL() << (why);                                      \
		GTEST_SKIP() << (why);                                        \
	} while (0)

// Names parameterized cases by their name field.
struct case_name {
	template <class T>
	std::string operator()(const testing::TestParamInfo<T> &info) const
	{
		return info.param.name;
	}
};

bool contains(const std::string &text, const std::string &part);
std::size_t count_of(const std::string &text, const std::string &part);

} // namespace e2e
