// The device stand-in's command line.
#pragma once

inline constexpr const char *DEFAULT_MOUNT_POINT = "/dev/packet_receiver";

inline constexpr const char *USAGE =
    "usage: packet_receiver_stub [--log FILE] [--fail-writes N] "
    "[--max-write N] [MOUNT_POINT]\n";

struct stub_options {
	const char *log_path = nullptr; // nullptr: standard output
	long fail_writes = 0;           // fail this many writes first with EIO
	long max_write = 0;             // take at most this many bytes; 0: all
	const char *mount_point = DEFAULT_MOUNT_POINT;
};

enum class parse_result { run, help, bad_usage };

// Reads the options and the mount point from argv into options; prints
// nothing.  A mount point, when given, is the last argument.
[[nodiscard]] parse_result parse_options(int argc, char *argv[],
                                         stub_options *options);
