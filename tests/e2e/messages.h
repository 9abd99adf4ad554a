// What the programs print and send, byte for byte, as the tests expect it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

inline constexpr const char *PIPE_TWO = "/tmp/pipeTwo";

// package_sender's progress lines and reports.
inline constexpr const char *OPENED =
    "Opened /dev/packet_receiver for writing.\n";
inline constexpr const char *READ_FAILED = "Error reading from pipe\n";
// The starts of the reports of a failed open and write of the device,
// followed by the system's error text.
inline constexpr std::string_view OPEN_DEVICE_FAILED =
    "open /dev/packet_receiver: ";
inline constexpr std::string_view WRITE_DEVICE_FAILED =
    "write /dev/packet_receiver: ";

// "Wrote %ld bytes to %s\n" for the device.
inline std::string wrote(std::size_t n)
{
	return "Wrote " + std::to_string(n) + " bytes to /dev/packet_receiver\n";
}

// "Pipe '%s' closed by writer. Reopening...\n"
inline std::string reopening(const std::string &path)
{
	return "Pipe '" + path + "' closed by writer. Reopening...\n";
}

// "Package full: value of source %d left out\n"
inline std::string left_out(std::size_t source)
{
	return "Package full: value of source " + std::to_string(source) +
	       " left out\n";
}

// "Source %d: dropped %d older values\n"
inline std::string dropped(std::size_t source, long count)
{
	return "Source " + std::to_string(source) + ": dropped " +
	       std::to_string(count) + " older values\n";
}

// "Source %d: value cut to %zu bytes\n"
inline std::string cut_to(std::size_t source, std::size_t bytes)
{
	return "Source " + std::to_string(source) + ": value cut to " +
	       std::to_string(bytes) + " bytes\n";
}

// "Sources %d and %d are the same file: '%s' and '%s'\n"
inline std::string same_file(std::size_t first, std::size_t second,
                             const std::string &first_path,
                             const std::string &second_path)
{
	return "Sources " + std::to_string(first) + " and " +
	       std::to_string(second) + " are the same file: '" + first_path +
	       "' and '" + second_path + "'\n";
}

// "Short write to /dev/packet_receiver: %ld of %zu bytes\n"
inline std::string short_write(long written, std::size_t size)
{
	return "Short write to /dev/packet_receiver: " + std::to_string(written) +
	       " of " + std::to_string(size) + " bytes\n";
}

// The package carrying values, source k's value as VALUE_ID=k.
inline std::string package_of(const std::vector<std::string> &values)
{
	std::string package = "SENDER=0x91";
	for (std::size_t k = 0; k < values.size(); k++)
		package += " VALUE_ID=" + std::to_string(k) + " VALUE=" + values[k];
	return package;
}

// cpu_freq_writer's progress line and reports.
inline constexpr const char *BAD_FREQ_LINE = "Error reading CPU freq\n";
inline constexpr const char *NOT_A_FIFO = "/tmp/pipeTwo is not a FIFO\n";

// "Wrote CPU freq: %s GHz\n"
inline std::string wrote_cpu_freq(const std::string &ghz)
{
	return "Wrote CPU freq: " + ghz + " GHz\n";
}

} // namespace e2e
