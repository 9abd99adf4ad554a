// Builders of the package text written to the device.
#include "package.h"

#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

constexpr std::size_t PAIR_SIZE = 128;
constexpr std::size_t CRC_FIELD_SIZE = 32;

// A blank or control byte in a value would read as a field separator.
bool is_separator(unsigned char c)
{
	return c == ' ' || c < 0x20 || c == 0x7f;
}

bool append_field(char *package, std::size_t capacity, const char *field,
                  std::size_t field_len)
{
	std::size_t used = strnlen(package, capacity);
	if (used >= capacity || field_len > capacity - 1 - used)
		return false;
	memcpy(package + used, field, field_len + 1);
	return true;
}

} // namespace

bool build_package(char *package, std::size_t capacity, const char *value,
                   int index)
{
	char pair[PAIR_SIZE];
	int n = snprintf(pair, sizeof pair, " VALUE_ID=%d VALUE=", index);
	if (n < 0)
		return false;

	auto len = static_cast<std::size_t>(n);
	for (const char *p = value; *p != '\0' && len < sizeof pair - 1; p++) {
		auto c = static_cast<unsigned char>(*p);
		pair[len++] = is_separator(c) ? '_' : *p;
	}
	pair[len] = '\0';
	return append_field(package, capacity, pair, len);
}

bool build_crc_checksum(char *package, std::size_t capacity)
{
	uLong crc = crc32(0L, Z_NULL, 0);
	crc = crc32(crc, reinterpret_cast<const Bytef *>(package),
	            static_cast<uInt>(strnlen(package, capacity)));

	char field[CRC_FIELD_SIZE];
	int n = snprintf(field, sizeof field, " CRC=0x%08lX", crc);
	if (n < 0)
		return false;
	return append_field(package, capacity, field, static_cast<std::size_t>(n));
}
