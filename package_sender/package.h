// Package text: the sender field and the fields appended to it.
#pragma once

#include <cstddef>

inline constexpr const char *SENDER_FIELD = "SENDER=0x91";
inline constexpr std::size_t PACKAGE_SIZE = 256;

// Appends " VALUE_ID=<index> VALUE=<value>" to the package in a buffer of
// capacity bytes.  Blanks and control bytes in the value become '_', and a
// pair is cut at 127 characters.  Returns false and leaves the package as it
// was when the whole pair does not fit.
[[nodiscard]] bool build_package(char *package, std::size_t capacity,
                                 const char *value, int index);

// Appends " CRC=0x<8 hex digits>", the CRC-32 of the package so far, on the
// same terms as build_package.
bool build_crc_checksum(char *package, std::size_t capacity);
