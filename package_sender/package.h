// Package text: the sender field and the fields appended to it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

inline constexpr std::string_view SENDER_FIELD = "SENDER=0x91";
inline constexpr std::size_t PACKAGE_SIZE = 256;
// A pair, its leading blank included, is cut at this many characters.
inline constexpr std::size_t MAX_PAIR = 127;

// Appends " VALUE_ID=<index> VALUE=<value>" to the zero-terminated package
// in the buffer.  Blanks and control bytes in the value become '_', and a
// pair is cut at MAX_PAIR characters.  Returns false and leaves the package
// as it was when the whole pair does not fit.
[[nodiscard]] bool build_package(std::span<char> package,
                                 std::string_view value, int index);

// Appends " CRC=0x<8 hex digits>", the CRC-32 of the package so far, on the
// same terms as build_package.
bool build_crc_checksum(std::span<char> package);
