// A program run as a child of a test, its output gathered as it comes.
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

using namespace std::chrono_literals;
using steady_clock = std::chrono::steady_clock;

struct spawn_options {
	bool ignore_sigpipe = false; // handed down as the starting disposition
	uid_t uid = static_cast<uid_t>(-1); // run as this user when set
};

// A child process whose standard output is a terminal (so that progress
// lines come as they are printed) and whose standard error is a pipe.
// argv[0] is looked up in PATH when it has no slash.  The child leads a
// process group of its own, which signals from stop() reach and which ends
// with it; the child is killed when the test process dies, and its group
// too when SIGINT, SIGTERM or SIGHUP ends the test process.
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
	// Sends sig to the child's group and waits up to grace for the end, then
	// kills.
	void stop(int sig = SIGTERM, steady_clock::duration grace = 3s);
	// Waits up to timeout for the end; returns false on timeout.
	bool wait_exit(steady_clock::duration timeout);

	const std::string &name() const { return name_; }
	const std::string &out()
	{
		pump();
		return out_;
	}
	const std::string &err()
	{
		pump();
		return err_;
	}
	bool ended() const { return reaped_; }
	int status() const { return status_; } // as waitpid gives it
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

// True when c has ended by exit(code).
bool exited_with(const child &c, int code);
// True when c has ended by the signal sig.
bool killed_by(const child &c, int sig);

} // namespace e2e
