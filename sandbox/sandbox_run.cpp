// sandbox_run: runs a command in the end-to-end tests' private mounts (its
// own /tmp, a /dev with the device's placeholder and, on request, a tmpfs for
// a simulated cpufreq file and a PID namespace), as root or through a user
// namespace.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox_mounts.h"

namespace {

// Status for a sandbox that could not be made, apart from the command's own.
constexpr int CANNOT_RUN = 125;

[[noreturn]] void usage()
{
	fputs("usage: sandbox_run [--cpufreq] [--fuse] [--pid] COMMAND [ARG]...\n",
	      stderr);
	exit(2);
}

// One line: what failed and what to do about it.
int cannot_run(const std::string &why, const char *remedy)
{
	fprintf(stderr, "sandbox_run: %s; %s\n", why.c_str(), remedy);
	return CANNOT_RUN;
}

pid_t command_pid;

void pass_on(int sig)
{
	kill(command_pid, sig);
}

// Runs the command as the first process of a new PID namespace, with a /proc
// of its own, so that whatever it leaves running ends with it; it also ends
// when sandbox_run does.  Returns the command's status (128 + the signal
// that ended it), or CANNOT_RUN.
int run_in_pid_namespace(char *argv[])
{
	if (unshare(CLONE_NEWPID) == -1)
		return cannot_run(e2e::errno_text("cannot make a PID namespace: "
		                                  "unshare(CLONE_NEWPID)"),
		                  "run it as root, or allow user namespaces");
	command_pid = fork();
	if (command_pid == -1)
		return cannot_run(e2e::errno_text("fork"), "try again");
	if (command_pid == 0) {
		if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 ||
		    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
		          nullptr) == -1)
			_exit(cannot_run(e2e::errno_text("cannot mount the PID "
			                                 "namespace's /proc"),
			                 "run it where /proc may be mounted"));
		execvp(argv[0], argv);
		fprintf(stderr, "sandbox_run: %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	// The command, the namespace's first process, takes only the signals
	// it handles; these reach it from here.
	for (int sig : {SIGHUP, SIGINT, SIGTERM})
		signal(sig, pass_on);
	int status = 0;
	while (waitpid(command_pid, &status, 0) == -1)
		if (errno != EINTR)
			return cannot_run(e2e::errno_text("waitpid"), "try again");
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char *argv[])
{
	constexpr struct option options[] = {
	    {"cpufreq", no_argument, nullptr, 'c'},
	    {"fuse", no_argument, nullptr, 'f'},
	    {"help", no_argument, nullptr, 'h'},
	    {"pid", no_argument, nullptr, 'p'},
	    {nullptr, 0, nullptr, 0},
	};
	bool cpufreq = false;
	bool fuse = false;
	bool pid_namespace = false;
	int opt = 0;
	while ((opt = getopt_long(argc, argv, "+", options, nullptr)) != -1) {
		if (opt == 'c')
			cpufreq = true;
		else if (opt == 'f')
			fuse = true;
		else if (opt == 'p')
			pid_namespace = true;
		else
			usage();
	}
	if (optind >= argc)
		usage();

	std::string why = e2e::enter_sandbox();
	if (!why.empty())
		return cannot_run("cannot make a private mount namespace: " + why,
		                  e2e::SANDBOX_REMEDY);
	if (fuse) {
		why = e2e::fuse_problem();
		if (!why.empty())
			return cannot_run("cannot use FUSE for the device stand-in: " + why,
			                  e2e::FUSE_REMEDY);
	}
	if (cpufreq) {
		why = e2e::mount_cpufreq_dir();
		if (!why.empty())
			return cannot_run("cannot simulate the cpufreq file: " + why,
			                  "run it where the kernel has CPU 0 in sysfs");
	}
	if (pid_namespace)
		return run_in_pid_namespace(argv + optind);
	execvp(argv[optind], argv + optind);
	fprintf(stderr, "sandbox_run: %s: %s\n", argv[optind], strerror(errno));
	return 127;
}
