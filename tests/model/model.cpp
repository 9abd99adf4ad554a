// The tests' model of the collector's rules, each stated plainly, byte by
// byte from the start, so that it shares no shortcut with the collector.
#include "model.h"

#include <algorithm>
#include <array>

namespace model {

namespace {

// The UTF-8 encodings of the characters outside ASCII with the Unicode
// White_Space property.
constexpr std::array<std::string_view, 17> WHITE_SPACE = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
    "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
    "\xe2\x80\xaf",
};
constexpr std::array<std::string_view, 2> MORE_WHITE_SPACE = {
    "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

unsigned char byte_at(std::string_view s, std::size_t i)
{
	return static_cast<unsigned char>(s[i]);
}

// How many bytes the character at value[i] has, as the cut before a split
// character reads them: a lead byte followed by all the continuation bytes
// it asks for is one character, well-formed or not; any other byte is one
// of its own.
std::size_t character_at(std::string_view value, std::size_t i)
{
	const unsigned char c = byte_at(value, i);
	const std::size_t len = c >= 0xc2 && c <= 0xdf   ? 2
	                        : c >= 0xe0 && c <= 0xef ? 3
	                        : c >= 0xf0 && c <= 0xf4 ? 4
	                                                 : 1;
	for (std::size_t j = 1; j < len; j++)
		if (i + j >= value.size() || (byte_at(value, i + j) & 0xc0) != 0x80)
			return 1;
	return len;
}

// How many bytes the well-formed UTF-8 character at value[i] has, 0 where
// none begins there: its bytes decode to a code point that needs that many
// (no longer form of a shorter one), that is no surrogate (U+D800..U+DFFF)
// and that is at most U+10FFFF.
std::size_t well_formed_character_at(std::string_view value, std::size_t i)
{
	const std::size_t len = character_at(value, i);
	if (len == 1)
		return 0;
	const unsigned char lead = byte_at(value, i);
	std::uint32_t code = lead & (len == 2 ? 0x1fU : len == 3 ? 0x0fU : 0x07U);
	for (std::size_t j = 1; j < len; j++)
		code = code << 6U | (byte_at(value, i + j) & 0x3fU);
	const std::uint32_t smallest = len == 2   ? 0x80U
	                               : len == 3 ? 0x800U
	                                          : 0x10000U;
	const bool surrogate = code >= 0xd800U && code <= 0xdfffU;
	return code >= smallest && !surrogate && code <= 0x10ffffU ? len : 0;
}

bool is_white_space(std::string_view character)
{
	return std::find(WHITE_SPACE.begin(), WHITE_SPACE.end(), character) !=
	           WHITE_SPACE.end() ||
	       std::find(MORE_WHITE_SPACE.begin(), MORE_WHITE_SPACE.end(),
	                 character) != MORE_WHITE_SPACE.end();
}

bool is_separator_byte(unsigned char c)
{
	return c <= ' ' || c == 0x7f || c == 0x85 || c == 0xa0;
}

std::size_t value_room(int index)
{
	return MAX_PAIR - ID_KEY.size() - std::to_string(index).size() -
	       VALUE_KEY.size();
}

void take_message(framed *f, std::string text, bool cut)
{
	f->newest = std::move(text);
	f->count++;
	f->cut = cut;
}

void take_framed(turn *t, const framed &f)
{
	if (f.count == 0)
		return;
	t->dropped += f.count - 1 + (t->has_value ? 1 : 0);
	t->has_value = true;
	t->value = f.newest;
	t->cut = f.cut;
}

} // namespace

bool is_message_end(char c)
{
	return c == '\0' || c == '\n' || c == '\r';
}

framed frame(stream *s, std::string_view bytes)
{
	framed f;
	for (const char c : bytes) {
		if (is_message_end(c)) {
			if (!s->cutting && !s->text.empty())
				take_message(&f, s->text, false);
			s->text.clear();
			s->cutting = false;
		} else if (!s->cutting) {
			s->text += c;
			if (s->text.size() > MAX_VALUE) {
				take_message(&f, s->text.substr(0, MAX_VALUE), true);
				s->text.clear();
				s->cutting = true;
			}
		}
	}
	return f;
}

std::size_t held(const stream &s)
{
	return s.text.size();
}

std::string take_tail(stream *s)
{
	std::string tail = s->text;
	*s = {};
	return tail;
}

bool turn_ends(bool cutting_at_start, const framed &f)
{
	return cutting_at_start || f.count > 0;
}

turn begin_turn(const stream &s)
{
	turn t;
	t.cutting_at_start = s.cutting;
	return t;
}

bool read_in_turn(turn *t, stream *s, std::string_view bytes)
{
	const framed f = frame(s, bytes);
	take_framed(t, f);
	t->over = turn_ends(t->cutting_at_start, f);
	return t->over;
}

void end_of_file_in_turn(turn *t, stream *s)
{
	std::string tail = take_tail(s);
	if (!tail.empty()) {
		take_framed(t, {std::move(tail), 1, false});
	}
	t->over = true;
}

void read_again(turn *t, stream *s, std::string_view bytes)
{
	take_framed(t, frame(s, bytes));
}

std::string cleaned(std::string_view value)
{
	std::string text;
	for (std::size_t i = 0; i < value.size();) {
		const std::size_t len =
		    std::max(well_formed_character_at(value, i), std::size_t{1});
		const std::string_view character = value.substr(i, len);
		if (len > 1)
			text.append(is_white_space(character) ? std::string(len, '_')
			                                      : std::string(character));
		else
			text += is_separator_byte(byte_at(value, i)) ? '_' : value[i];
		i += len;
	}
	return text;
}

std::size_t shown_bytes(std::string_view value, int index)
{
	const std::size_t room = value_room(index);
	std::size_t i = 0;
	while (i < value.size()) {
		const std::size_t len = character_at(value, i);
		if (i + len > room)
			break;
		i += len;
	}
	return i;
}

std::string pair_text(std::string_view value, int index)
{
	return std::string(ID_KEY) + std::to_string(index) +
	       std::string(VALUE_KEY) +
	       cleaned(value.substr(0, shown_bytes(value, index)));
}

std::string crc_field(std::string_view text)
{
	std::uint32_t crc = 0xffffffffU;
	for (const char c : text) {
		crc ^= static_cast<unsigned char>(c);
		for (int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ ((crc & 1U) != 0 ? 0xedb88320U : 0U);
	}
	crc = ~crc;
	constexpr std::string_view DIGITS = "0123456789ABCDEF";
	std::string field = " CRC=0x";
	for (int shift = 28; shift >= 0; shift -= 4)
		field += DIGITS[(crc >> shift) & 0xfU];
	return field;
}

bool append_field(std::string *package, std::string_view field,
                  std::size_t room)
{
	if (package->size() + field.size() > room - 1)
		return false;
	package->append(field);
	return true;
}

} // namespace model
