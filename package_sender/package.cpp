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

// How many bytes the well-formed UTF-8 character at the start of s has, and
// its code point; 0 bytes where none begins there.
struct utf8_char {
	std::size_t bytes;
	char32_t code;
};

utf8_char decode_utf8(std::string_view s)
{
	const auto lead = static_cast<unsigned char>(s[0]);
	std::size_t bytes = 0;
	char32_t code = 0;
	// The second byte's range excludes overlong forms, surrogates and
	// code points past U+10FFFF.
	unsigned char low = 0x80;
	unsigned char high = 0xbf;
	if (lead >= 0xc2 && lead <= 0xdf) {
		bytes = 2;
		code = lead & 0x1fU;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		bytes = 3;
		code = lead & 0x0fU;
		low = lead == 0xe0 ? 0xa0 : 0x80;
		high = lead == 0xed ? 0x9f : 0xbf;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		bytes = 4;
		code = lead & 0x07U;
		low = lead == 0xf0 ? 0x90 : 0x80;
		high = lead == 0xf4 ? 0x8f : 0xbf;
	}
	if (bytes == 0 || bytes > s.size())
		return {0, 0};
	for (std::size_t i = 1; i < bytes; i++) {
		const auto c = static_cast<unsigned char>(s[i]);
		if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf))
			return {0, 0};
		code = code << 6U | (c & 0x3fU);
	}
	return {bytes, code};
}

// The characters outside ASCII that Unicode calls white space: a receiver
// that decodes the package may split on them as on a blank.
bool is_unicode_blank(char32_t code)
{
	return code == 0x85 || code == 0xa0 || code == 0x1680 ||
	       (code >= 0x2000 && code <= 0x200a) || code == 0x2028 ||
	       code == 0x2029 || code == 0x202f || code == 0x205f || code == 0x3000;
}

// Copies value into out with every byte that could separate fields made
// '_', one for one, so that the value keeps its length: blanks and control
// bytes, each byte of a Unicode white-space character, and the bytes 0x85
// and 0xa0 (white space in Latin-1) where no UTF-8 character holds them.
void put_cleaned(std::string_view value, char *out)
{
	for (std::size_t i = 0; i < value.size();) {
		const auto c = static_cast<unsigned char>(value[i]);
		std::size_t bytes = 1;
		bool blank = false;
		if (c < 0x80) {
			blank = is_separator(c);
		} else {
			const utf8_char u = decode_utf8(value.substr(i));
			bytes = std::max(u.bytes, std::size_t{1});
			blank = u.bytes == 0 ? c == 0x85 || c == 0xa0
			                     : is_unicode_blank(u.code);
		}
		for (const std::size_t end = i + bytes; i < end; i++)
			out[i] = blank ? '_' : value[i];
	}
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
	put_cleaned(value.substr(0, shown), out + keys);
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
