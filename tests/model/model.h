// The collector's rules as the tests state them, written apart from the
// collector's code: framing one source's stream, the turn a source takes in
// a cycle, and the pairs and limits of a package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace model {

// A value is at most MAX_VALUE bytes; a longer message is cut to them.
inline constexpr std::size_t MAX_VALUE = 127;
// A pair, its leading blank included, is at most MAX_PAIR characters.
inline constexpr std::size_t MAX_PAIR = 127;
// A package's buffer: at most PACKAGE_SIZE - 1 characters and a zero.
inline constexpr std::size_t PACKAGE_SIZE = 256;
// What one read drains at most.
inline constexpr std::size_t DRAIN_SIZE = std::size_t{64} * 1024;

inline constexpr std::string_view SENDER_FIELD = "SENDER=0x91";
inline constexpr std::string_view ID_KEY = " VALUE_ID=";
inline constexpr std::string_view VALUE_KEY = " VALUE=";

// A message ends at a zero byte, "\n" or "\r" ("\r\n" is then a message
// and an empty one, which is skipped).
[[nodiscard]] bool is_message_end(char c);

// One source's stream between reads: the text of the message not yet
// ended, or the cut-off rest of an overlong one being skipped.
struct stream {
	std::string text;
	bool cutting = false;
};

// What one read's bytes gave: the newest complete message (an overlong
// message counts as soon as it passes MAX_VALUE bytes, as its first
// MAX_VALUE), how many there were, and whether the newest was cut.
struct framed {
	std::string newest;
	int count = 0;
	bool cut = false;
};

// Frames bytes, read from the start one at a time, onto the stream.
framed frame(stream *s, std::string_view bytes);

// The bytes held for the next read.
[[nodiscard]] std::size_t held(const stream &s);

// What is left when the writer goes: the unfinished message's text (never
// a cut-off rest), which is the source's last value when not empty.  The
// stream starts anew.
std::string take_tail(stream *s);

// Whether a source's turn in the cycle is over after a read that returned
// bytes and framed f: a source inside a cut-off rest when its turn began
// ends it at the first read that returns bytes, any other at the first that
// completes a message.
[[nodiscard]] bool turn_ends(bool cutting_at_start, const framed &f);

// A source's value for one cycle, as the reads of its turn make it.
struct turn {
	bool cutting_at_start = false;
	bool over = false;
	bool has_value = false;
	std::string value;
	bool cut = false;
	int dropped = 0; // older complete messages passed over
};

// Starts a turn on a source whose stream is s.
turn begin_turn(const stream &s);

// A read of bytes in the turn; returns whether the turn is over.
bool read_in_turn(turn *t, stream *s, std::string_view bytes);

// The end of file in the turn: the tail, if any, is the value.  The turn is
// over.
void end_of_file_in_turn(turn *t, stream *s);

// One more read after a held-up cycle: a newer complete message replaces
// the value, which then counts as dropped with those passed over.
void read_again(turn *t, stream *s, std::string_view bytes);

// The value as the package carries it: blanks, control bytes, DEL, every
// byte of a Unicode white-space character's UTF-8 and the bytes 0x85 and
// 0xA0 outside a UTF-8 character become "_".  The value is read as
// characters from its start, a character being a well-formed UTF-8 one:
// the shortest form of a code point up to U+10FFFF that is no surrogate
// (so E0 80 A0, ED A0 80 and F4 90 80 A0 are bytes of their own, and their
// 0xA0 becomes "_").
[[nodiscard]] std::string cleaned(std::string_view value);

// The bytes of value that a pair of source index carries: the value read
// as characters from its start (a UTF-8 lead byte C2..F4 with the
// continuation bytes it asks for, well-formed or not, or any other single
// byte), as many whole ones as the pair's MAX_PAIR characters leave room
// for.
[[nodiscard]] std::size_t shown_bytes(std::string_view value, int index);

// " VALUE_ID=<index> VALUE=<the cleaned shown bytes>".
[[nodiscard]] std::string pair_text(std::string_view value, int index);

// " CRC=0x<8 uppercase hex digits>", the CRC-32 of text.
[[nodiscard]] std::string crc_field(std::string_view text);

// Appends field to the package text when the whole field fits within
// PACKAGE_SIZE - 1 characters (room - 1, for a smaller buffer);
// returns whether it did.
bool append_field(std::string *package, std::string_view field,
                  std::size_t room = PACKAGE_SIZE);

} // namespace model
