// What the programs print and send, byte for byte, as the tests expect it.
#pragma once

#include <cstddef>
#include <regex>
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

// "Source %d: dropped %d older values\n", "Source %d: dropped 1 older
// value\n" for one.
inline std::string dropped(std::size_t source, long count)
{
	return "Source " + std::to_string(source) + ": dropped " +
	       std::to_string(count) +
	       (count == 1 ? " older value\n" : " older values\n");
}

// "Source %d: dropped %d older values in %d s\n", singular for one.
inline std::string dropped_in(std::size_t source, long count, long seconds)
{
	return "Source " + std::to_string(source) + ": dropped " +
	       std::to_string(count) +
	       (count == 1 ? " older value in " : " older values in ") +
	       std::to_string(seconds) + " s\n";
}

// "Source %d: %d values cut in %d s\n"
inline std::string cut_in(std::size_t source, long count, long seconds)
{
	return "Source " + std::to_string(source) + ": " + std::to_string(count) +
	       " values cut in " + std::to_string(seconds) + " s\n";
}

// "Package full: %d values of source %d left out in %d s\n"
inline std::string left_out_in(long count, std::size_t source, long seconds)
{
	return "Package full: " + std::to_string(count) + " values of source " +
	       std::to_string(source) + " left out in " + std::to_string(seconds) +
	       " s\n";
}

// "open /dev/packet_receiver: failed %d times in %d s: %s\n", and the same
// for "write".
inline std::string device_failed_in(const std::string &what, long count,
                                    long seconds, const std::string &error)
{
	return what + " /dev/packet_receiver: failed " + std::to_string(count) +
	       " times in " + std::to_string(seconds) + " s: " + error + "\n";
}

// "Source %d: waiting on '%s' for %d s\n"
inline std::string waiting(std::size_t source, const std::string &path,
                           long seconds)
{
	return "Source " + std::to_string(source) + ": waiting on '" + path +
	       "' for " + std::to_string(seconds) + " s\n";
}

// "Source %d: value after %d s\n"
inline std::string value_after(std::size_t source, long seconds)
{
	return "Source " + std::to_string(source) + ": value after " +
	       std::to_string(seconds) + " s\n";
}

// The sum of the counts that the lines of err matching line give source:
// its group source_group is the source, count_group the count, or 1 where
// that group is empty (a line at once).
inline long total_of(const std::string &err, const std::regex &line,
                     std::size_t source, int source_group = 1,
                     int count_group = 2)
{
	long total = 0;
	std::smatch m;
	for (std::size_t at = 0, end; at < err.size(); at = end + 1) {
		end = err.find('\n', at);
		if (end == std::string::npos)
			break;
		const std::string one = err.substr(at, end - at);
		if (std::regex_match(one, m, line) &&
		    std::stoul(m[source_group]) == source)
			total +=
			    m[count_group].length() == 0 ? 1 : std::stol(m[count_group]);
	}
	return total;
}

// The counts of source's dropped values in err, at once and in summaries.
inline long dropped_total(const std::string &err, std::size_t source)
{
	static const std::regex line(
	    "Source ([0-9]+): dropped ([0-9]+) older values?(?: in [0-9]+ s)?");
	return total_of(err, line, source);
}

// The count of source's values left out in err, at once and in summaries.
inline long left_out_total(const std::string &err, std::size_t source)
{
	static const std::regex once("Package full: value of source ([0-9]+) "
	                             "left out()");
	static const std::regex summary("Package full: ([0-9]+) values of source "
	                                "([0-9]+) left out in [0-9]+ s");
	return total_of(err, once, source) + total_of(err, summary, source, 2, 1);
}

// The service manager's status texts.
// "STATUS=Sending packages of %d sources"
inline std::string sending_status(std::size_t sources)
{
	return "STATUS=Sending packages of " + std::to_string(sources) + " sources";
}

// "STATUS=Waiting on %s (source %d) since ", before "%H:%M:%S"
inline std::string waiting_status_prefix(const std::string &path,
                                         std::size_t source)
{
	return "STATUS=Waiting on " + path + " (source " + std::to_string(source) +
	       ") since ";
}

// "STATUS=Device /dev/packet_receiver cannot be opened: %s"
inline std::string device_status(const std::string &error)
{
	return "STATUS=Device /dev/packet_receiver cannot be opened: " + error;
}

// "STATUS=Stopped by %s", the signal's name
inline std::string stopped_status(const std::string &signal)
{
	return "STATUS=Stopped by " + signal;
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
