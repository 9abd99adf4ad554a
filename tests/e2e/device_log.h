// The device stand-in's record of what reached "/dev/packet_receiver", one
// line per write(), read back into the bytes the device got.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace e2e {

inline constexpr const char *DEVICE_LOG = "/tmp/device.log";

// One write() the stand-in received, from its line "<sec>.<usec> <count>
// <text>", or "<sec>.<usec> EIO" for a write it failed.  In the text every
// byte outside printable ASCII is "\xNN" and the backslash "\\".
struct device_write {
	std::int64_t time_us = 0; // CLOCK_REALTIME as the write reached it
	bool failed = false;
	std::size_t count = 0;
	std::string text; // the bytes written, unescaped
};

// CLOCK_REALTIME in microseconds, the clock the stand-in stamps writes with.
inline std::int64_t realtime_us()
{
	struct timespec t = {};
	clock_gettime(CLOCK_REALTIME, &t);
	return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// Takes prefix off the front of s; false when s does not begin with it.
inline bool take(std::string_view *s, std::string_view prefix)
{
	if (s->substr(0, prefix.size()) != prefix)
		return false;
	s->remove_prefix(prefix.size());
	return true;
}

// Takes the decimal number at the start of s; a sign only where N has one.
template <typename N> bool take_number(std::string_view *s, N *n)
{
	const char *end = s->data() + s->size();
	auto [at, ec] = std::from_chars(s->data(), end, *n);
	if (ec != std::errc() || at == s->data())
		return false;
	s->remove_prefix(static_cast<std::size_t>(at - s->data()));
	return true;
}

// Reads one line of the record, without its "\n"; false when it is not in
// the record's form, a byte of the text left unescaped among them.
inline bool parse_device_line(std::string_view line, device_write *w)
{
	*w = {};
	long sec = 0;
	long usec = 0;
	std::string_view s = line;
	if (!take_number(&s, &sec) || !take(&s, "."))
		return false;
	std::size_t digits = s.size();
	if (!take_number(&s, &usec) || digits - s.size() != 6 || !take(&s, " "))
		return false;
	w->time_us = static_cast<std::int64_t>(sec) * 1'000'000 + usec;
	if (s == "EIO") {
		w->failed = true;
		return true;
	}
	if (!take_number(&s, &w->count) || !take(&s, " "))
		return false;
	for (std::size_t i = 0; i < s.size(); i++) {
		auto c = static_cast<unsigned char>(s[i]);
		if (c != '\\') {
			if (c < 0x20 || c >= 0x7f)
				return false;
			w->text += s[i];
			continue;
		}
		if (s.substr(i, 2) == "\\\\") {
			w->text += '\\';
			i++;
			continue;
		}
		unsigned byte = 0;
		const char *hex = s.data() + i + 2;
		if (s.substr(i, 2) != "\\x" || i + 4 > s.size() ||
		    std::from_chars(hex, hex + 2, byte, 16).ptr != hex + 2)
			return false;
		w->text += static_cast<char>(byte);
		i += 3;
	}
	return true;
}

} // namespace e2e
