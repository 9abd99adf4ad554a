// Builders of the package text written to the device.
#include "package.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

constexpr std::size_t CRC_FIELD_SIZE = 32;
constexpr std::string_view ID_KEY = " VALUE_ID=";
constexpr std::string_view VALUE_KEY = " VALUE=";

// A blank or control byte in a value would read as a field separator.
bool is_separator(unsigned char c)
{
	return c == ' ' || c < 0x20 || c == 0x7f;
}

// Room left in the package for a field, its terminator kept.
std::size_t room(std::span<const char> package, std::size_t used)
{
	return used < package.size() ? package.size() - 1 - used : 0;
}

std::size_t decimal_digits(int n)
{
	std::size_t digits = n < 0 ? 2 : 1;
	for (; n <= -10 || n >= 10; n /= 10)
		digits++;
	return digits;
}

} // namespace

bool build_package(std::span<char> package, std::string_view value, int index)
{
	const std::size_t used = strnlen(package.data(), package.size());
	const std::size_t keys =
	    ID_KEY.size() + decimal_digits(index) + VALUE_KEY.size();
	const std::size_t len = std::min(keys + value.size(), MAX_PAIR);
	if (len > room(package, used))
		return false;

	char *out = package.data() + used;
	snprintf(out, keys + 1, " VALUE_ID=%d VALUE=", index);
	for (std::size_t i = keys; i < len; i++) {
		auto c = static_cast<unsigned char>(value[i - keys]);
		out[i] = is_separator(c) ? '_' : static_cast<char>(c);
	}
	out[len] = '\0';
	return true;
}

bool build_crc_checksum(std::span<char> package)
{
	const std::size_t used = strnlen(package.data(), package.size());
	uLong crc = crc32(0L, Z_NULL, 0);
	crc = crc32(crc, reinterpret_cast<const Bytef *>(package.data()),
	            static_cast<uInt>(used));

	char field[CRC_FIELD_SIZE];
	int n = snprintf(field, sizeof field, " CRC=0x%08lX", crc);
	if (n < 0 || static_cast<std::size_t>(n) > room(package, used))
		return false;
	memcpy(package.data() + used, field, static_cast<std::size_t>(n) + 1);
	return true;
}
