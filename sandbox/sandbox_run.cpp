// sandbox_run: runs a command in the end-to-end tests' private mounts (its
// own /tmp, a /dev with the device's placeholder and, on request, a tmpfs for
// a simulated cpufreq file), as root or through a user namespace.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>
#include <unistd.h>

#include "sandbox_mounts.h"

namespace {

// Status for a sandbox that could not be made, apart from the command's own.
constexpr int CANNOT_RUN = 125;

[[noreturn]] void usage()
{
	fputs("usage: sandbox_run [--cpufreq] [--fuse] COMMAND [ARG]...\n", stderr);
	exit(2);
}

// One line: what failed and what to do about it.
int cannot_run(const std::string &why, const char *remedy)
{
	fprintf(stderr, "sandbox_run: %s; %s\n", why.c_str(), remedy);
	return CANNOT_RUN;
}

} // namespace

int main(int argc, char *argv[])
{
	constexpr struct option options[] = {
	    {"cpufreq", no_argument, nullptr, 'c'},
	    {"fuse", no_argument, nullptr, 'f'},
	    {"help", no_argument, nullptr, 'h'},
	    {nullptr, 0, nullptr, 0},
	};
	bool cpufreq = false;
	bool fuse = false;
	int opt = 0;
	while ((opt = getopt_long(argc, argv, "+", options, nullptr)) != -1) {
		if (opt == 'c')
			cpufreq = true;
		else if (opt == 'f')
			fuse = true;
		else
			usage();
	}
	if (optind >= argc)
		usage();

	std::string why = e2e::enter_sandbox();
	if (!why.empty())
		return cannot_run("cannot make a private mount namespace: " + why,
		                  "run it as root, or allow user namespaces "
		                  "(sysctl kernel.unprivileged_userns_clone=1)");
	if (fuse) {
		why = e2e::fuse_problem();
		if (!why.empty())
			return cannot_run("cannot use FUSE for the device stand-in: " + why,
			                  "run it as root, or make /dev/fuse readable "
			                  "and writable for this user");
	}
	if (cpufreq) {
		why = e2e::mount_cpufreq_dir();
		if (!why.empty())
			return cannot_run("cannot simulate the cpufreq file: " + why,
			                  "run it where the kernel has CPU 0 in sysfs");
	}
	execvp(argv[optind], argv + optind);
	fprintf(stderr, "sandbox_run: %s: %s\n", argv[optind], strerror(errno));
	return 127;
}
