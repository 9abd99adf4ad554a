// Parsing of the device stand-in's command line.
#include "options.h"

#include <cerrno>
#include <cstdlib>

#include <getopt.h>

namespace {

// Running from 1 to 4, the ids stay apart from getopt_long's -1 at the end of the options and from
// the '?' it returns for an unknown option or a missing value.
enum option_id { LOG = 1, FAIL_WRITES, MAX_WRITE, HELP };

constexpr option LONG_OPTIONS[] = {
    {"log", required_argument, nullptr, LOG},
    {"fail-writes", required_argument, nullptr, FAIL_WRITES},
    {"max-write", required_argument, nullptr, MAX_WRITE},
    {"help", no_argument, nullptr, HELP},
    {nullptr, 0, nullptr, 0},
};

bool parse_count(const char *text, long min, long *out)
{
	char *end = nullptr;
	errno = 0;
	long n = strtol(text, &end, 10);
	// strtol reports overflow only through errno, hence the reset above. An empty text leaves end
	// at text, and "4k" leaves it at the k.
	if (errno != 0 || end == text || *end != '\0' || n < min)
		return false;
	*out = n;
	return true;
}

} // namespace

parse_result parse_options(int argc, char *argv[], stub_options *options)
{
	// Options end at the first other argument ("+"); getopt_long reports
	// nothing itself.
	opterr = 0;
	// In glibc, 0 rather than 1 also resets the scanner's hidden state.
	optind = 0;
	int id = 0;
	while ((id = getopt_long(argc, argv, "+", LONG_OPTIONS, nullptr)) != -1) {
		switch (id) {
		case LOG:
			options->log_path = optarg;
			break;
		case FAIL_WRITES:
			if (!parse_count(optarg, 0, &options->fail_writes))
				return parse_result::bad_usage;
			break;
		case MAX_WRITE:
			if (!parse_count(optarg, 1, &options->max_write))
				return parse_result::bad_usage;
			break;
		case HELP:
			return parse_result::help;
		default:
			return parse_result::bad_usage;
		}
	}
	// "/a --log x" leaves three words here, so an option after the mount point is refused too.
	if (argc - optind > 1)
		return parse_result::bad_usage;
	if (optind < argc)
		options->mount_point = argv[optind];
	return parse_result::run;
}
