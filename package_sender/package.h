// Package text: the sender field and the fields appended to it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

inline constexpr std::string_view SENDER_FIELD = "SENDER=0x91";
inline constexpr std::size_t PACKAGE_SIZE = 256;
// A pair, its leading blank included, is cut at this many characters.
inline constexpr std::size_t MAX_PAIR = 127;

// A package under construction: the buffer it is built in, and the length
// of its text, which is always followed by a zero byte in the buffer.
struct package {
	std::span<char> buffer;
	std::size_t len;
};

// Makes the package the sender field alone.
void start_package(package *p);

// Appends " VALUE_ID=<index> VALUE=<value>".  A pair is cut at MAX_PAIR
// characters, before a UTF-8 character that the cut would split; in what it
// carries of the value, blanks and control bytes, each byte of a Unicode
// white-space character, and the bytes 0x85 and 0xa0 outside a UTF-8
// character become '_', one for each byte.  Returns how many bytes of the
// value the package carries, or -1, leaving the package as it was, when the
// whole pair does not fit.
[[nodiscard]] int build_package(package *p, std::string_view value, int index);

// Appends " CRC=0x<8 hex digits>", the CRC-32 of the package so far, on the
// same terms as build_package; returns whether it did.
bool build_crc_checksum(package *p);
