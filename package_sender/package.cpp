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

bool is_continuation(char c)
{
	return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// How many bytes the UTF-8 character that c begins has; 0 when c begins
// none.
std::size_t utf8_length(char c)
{
	const auto u = static_cast<unsigned char>(c);
	if (u >= 0xc2 && u <= 0xdf)
		return 2;
	if (u >= 0xe0 && u <= 0xef)
		return 3;
	if (u >= 0xf0 && u <= 0xf4)
		return 4;
	return 0;
}

// Where a value cut at len bytes ends: before the UTF-8 character that the
// cut would split; bytes that are not UTF-8 are cut where they are.
std::size_t utf8_cut(std::string_view value, std::size_t len)
{
	if (len >= value.size())
		return len;
	std::size_t lead = len; // one past the character's first byte
	while (lead > 0 && len - lead < 3 && is_continuation(value[lead - 1]))
		lead--;
	if (lead == 0)
		return len;
	const std::size_t bytes = utf8_length(value[lead - 1]);
	const std::size_t end = lead - 1 + bytes;
	if (end <= len || end > value.size())
		return len;
	for (std::size_t i = len; i < end; i++)
		if (!is_continuation(value[i]))
			return len;
	return lead - 1;
}

} // namespace

void start_package(package *p)
{
	memcpy(p->buffer.data(), SENDER_FIELD.data(), SENDER_FIELD.size());
	p->len = SENDER_FIELD.size();
	p->buffer[p->len] = '\0';
}

int build_package(package *p, std::string_view value, int index)
{
	const std::size_t keys =
	    ID_KEY.size() + decimal_digits(index) + VALUE_KEY.size();
	// What of the value the pair can carry decides whether it fits.
	const std::size_t shown =
	    utf8_cut(value, std::min(value.size(), MAX_PAIR - keys));
	if (keys + shown > room(p->buffer, p->len))
		return -1;

	char *out = p->buffer.data() + p->len;
	snprintf(out, keys + 1, " VALUE_ID=%d VALUE=", index);
	for (std::size_t i = 0; i < shown; i++) {
		auto c = static_cast<unsigned char>(value[i]);
		out[keys + i] = is_separator(c) ? '_' : static_cast<char>(c);
	}
	p->len += keys + shown;
	p->buffer[p->len] = '\0';
	return static_cast<int>(shown);
}

bool build_crc_checksum(package *p)
{
	uLong crc = crc32(0L, Z_NULL, 0);
	crc = crc32(crc, reinterpret_cast<const Bytef *>(p->buffer.data()),
	            static_cast<uInt>(p->len));

	char field[CRC_FIELD_SIZE];
	int n = snprintf(field, sizeof field, " CRC=0x%08lX", crc);
	if (n < 0 || static_cast<std::size_t>(n) > room(p->buffer, p->len))
		return false;
	memcpy(p->buffer.data() + p->len, field, static_cast<std::size_t>(n) + 1);
	p->len += static_cast<std::size_t>(n);
	return true;
}
