// libFuzzer target that feeds reads chosen by the input through the
// collector's framing and package builders and checks every result against
// the tests' model of their rules (tests/model/).
//
// The input is a list of steps, each an op byte and its operands.  The op's
// high nibble says what the step does; s, its low nibble, holds in its two
// low bits which of four sources the step is about (they share one read
// area, as in the collector):
//   0x0s..0x9s, 0xFs  N, then N + 1 bytes: one read of those bytes
//   0xAs              N0 N1, then 1 + (N0 | N1 << 8) bytes: one read, up to
//                     the 64 KiB a read drains
//   0xBs              N P, pattern, suffix: one read of N + 1 bytes, the
//                     pattern's 1 + (P & 15) bytes repeated and ended by the
//                     suffix's P >> 4 bytes; with bits 2 and 3 of s set, N
//                     is two bytes N0 N1 as for 0xAs
//   0xCs              the source's writer closes: its tail is taken
//   0xDs              the package is finished and checked; with bit 0 of s
//                     the CRC field is appended first; with bit 1 one more
//                     byte R gives the next package 12 + R % 245 bytes of
//                     room instead of the collector's 256
//   0xEs              I0..I3: the source's VALUE_ID becomes that int32
// Operands and bytes are cut short where the input ends, and reads once
// the input has read two whole drains.  After the last step every source's
// writer closes.  Each read's newest value and each non-empty tail are
// appended to the package under the source's VALUE_ID.  A mismatch is
// reported on stderr and aborts.
#include "model.h"
#include "package.h"
#include "source.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/asan_interface.h>

namespace {

// The limits are the model's; the code under test must have the same.
static_assert(model::MAX_VALUE == MAX_VALUE && model::MAX_PAIR == MAX_PAIR &&
                  model::PACKAGE_SIZE == PACKAGE_SIZE &&
                  model::DRAIN_SIZE == DRAIN_SIZE,
              "the collector's limits are the model's");
using model::ID_KEY;
using model::VALUE_KEY;
constexpr std::string_view SENDER = model::SENDER_FIELD;
constexpr std::size_t SOURCES = 4;
constexpr std::size_t SMALLEST_ROOM = 12;
// What one input reads at most: two whole drains, so that an input's cost
// stays within a few milliseconds.
constexpr std::size_t READ_BUDGET = 2 * DRAIN_SIZE;

constexpr unsigned LONG_READ = 0xA;
constexpr unsigned PATTERN_READ = 0xB;
constexpr unsigned END_OF_FILE = 0xC;
constexpr unsigned SEND = 0xD;
constexpr unsigned SET_INDEX = 0xE;
constexpr unsigned WITH_CRC = 1;
constexpr unsigned CHOOSE_ROOM = 2;
constexpr unsigned WHOLE_DRAIN = 0xc;

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "framing_fuzzer: %s\n", what);
		abort();
	}
}

void check(bool ok, const char *field, const char *what)
{
	if (!ok) {
		fprintf(stderr, "framing_fuzzer: %s %s\n", field, what);
		abort();
	}
}

struct input {
	const std::uint8_t *data;
	std::size_t size;
	std::size_t pos;
};

std::uint8_t take_byte(input *in)
{
	return in->pos < in->size ? in->data[in->pos++] : 0;
}

std::string_view take_bytes(input *in, std::size_t n)
{
	n = std::min(n, in->size - in->pos);
	const std::string_view bytes(
	    reinterpret_cast<const char *>(in->data + in->pos), n);
	in->pos += n;
	return bytes;
}

static_assert(DRAIN_SIZE <= 0x10000, "two bytes reach a whole drain");

// A read's length from two bytes: 1 up to a whole drain.
std::size_t take_length(input *in)
{
	const std::size_t low = take_byte(in);
	const std::size_t high = take_byte(in);
	return std::min(1 + (low | high << 8), DRAIN_SIZE);
}

struct appended_pair {
	int index;
	std::string value;
};

// A package and what it must hold.  Its room ends where its buffer does,
// so that AddressSanitizer sees a write past it; the bytes before the room
// are poisoned.
struct package_state {
	std::vector<char> buffer;
	package package;
	std::string text;
	std::vector<appended_pair> pairs;
};

void reset_package(package_state *p, std::size_t room)
{
	ASAN_UNPOISON_MEMORY_REGION(p->buffer.data(), p->buffer.size());
	std::fill(p->buffer.begin(), p->buffer.end(), '\x55');
	const std::size_t before = p->buffer.size() - room;
	ASAN_POISON_MEMORY_REGION(p->buffer.data(), before);
	p->package = {std::span<char>(p->buffer.data() + before, room), 0};
	start_package(&p->package);
	check(p->package.len == SENDER.size() &&
	          memcmp(p->package.buffer.data(), SENDER.data(), SENDER.size()) ==
	              0 &&
	          p->package.buffer[SENDER.size()] == '\0',
	      "a package does not start as the sender field alone");
	p->text = SENDER;
	p->pairs.clear();
}

// Appends field by append and checks the rule for every field: it joins
// the package whole when it fits into the room less the terminating zero,
// and otherwise append returns false and the package stays as it was.
template <typename Append>
void append_field(package_state *p, const std::string &field, const char *kind,
                  Append append)
{
	const std::span<const char> package = p->package.buffer;
	const std::vector<char> before(package.begin(), package.end());
	std::string with_field = p->text;
	const bool fits = model::append_field(&with_field, field, package.size());
	const bool appended = append();
	if (!fits) {
		check(!appended, kind, "was appended though it does not fit");
		check(std::equal(before.begin(), before.end(), package.begin()), kind,
		      "left out changed the package");
		return;
	}
	check(appended, kind, "was left out though it fits");
	p->text = with_field;
	check(p->package.len == p->text.size(), kind,
	      "appended left a wrong package length");
	check(p->text.size() < package.size() &&
	          memcmp(package.data(), p->text.data(), p->text.size()) == 0 &&
	          package[p->text.size()] == '\0',
	      kind, "appended is not the package's text and the field");
}

void append_value(package_state *p, std::string_view value, int index)
{
	append_field(p, model::pair_text(value, index), "pair", [&] {
		const int shown = build_package(&p->package, value, index);
		if (shown < 0)
			return false;
		check(static_cast<std::size_t>(shown) ==
		          model::shown_bytes(value, index),
		      "pair", "says a wrong count of value bytes shown");
		p->pairs.push_back({index, std::string(value)});
		return true;
	});
}

bool take_prefix(std::string_view *text, std::string_view prefix)
{
	if (text->substr(0, prefix.size()) != prefix)
		return false;
	text->remove_prefix(prefix.size());
	return true;
}

// Reads the package back field by field.
void check_well_formed(const package_state *p)
{
	const std::span<const char> buffer = p->package.buffer;
	const std::size_t len = strnlen(buffer.data(), buffer.size());
	check(len < buffer.size(), "package without its terminating zero");
	check(len == p->package.len, "package length is not its text's");
	check(len <= model::PACKAGE_SIZE - 1, "package over 255 characters");
	std::string_view text(buffer.data(), len);
	check(take_prefix(&text, SENDER), "package without its sender field");
	for (const appended_pair &expected : p->pairs) {
		const std::string id = std::to_string(expected.index);
		check(take_prefix(&text, ID_KEY), "pair without VALUE_ID");
		check(text.substr(0, text.find(' ')) == id, "wrong VALUE_ID");
		text.remove_prefix(id.size());
		check(take_prefix(&text, VALUE_KEY), "pair without VALUE");
		const std::string_view value = text.substr(0, text.find(' '));
		check(model::cleaned(value) == value,
		      "value with a blank, control byte or white space");
		const std::string_view reading = expected.value;
		const std::string shown = model::cleaned(
		    reading.substr(0, model::shown_bytes(reading, expected.index)));
		check(value == shown, "value is not the cleaned reading");
		text.remove_prefix(value.size());
	}
	check(text.empty(), "package text after its last pair");
}

void append_crc(package_state *p)
{
	append_field(p, model::crc_field(p->text), "CRC field",
	             [&] { return build_crc_checksum(&p->package); });
}

struct fuzz_source {
	source src;
	model::stream m;
	int index;
};

struct state {
	std::array<fuzz_source, SOURCES> sources;
	std::vector<char> scratch;
	package_state package;
	std::size_t budget; // bytes still to be read
};

char *read_area(state *st)
{
	return st->scratch.data() + HELD_SIZE;
}

void check_held(const fuzz_source *fs)
{
	check(fs->src.held_len <= HELD_SIZE, "more held than a held buffer");
	check(fs->src.held_len == model::held(fs->m), "wrong bytes held");
	check(fs->src.cutting == fs->m.cutting,
	      "wrong state inside an overlong message");
}

// Frames got bytes that stand in the read area as a read put them.  Only
// the held bytes' room before them and the bytes themselves may be touched.
void frame_read(state *st, fuzz_source *fs, std::size_t got)
{
	const char *bytes = read_area(st);
	const model::framed expected =
	    model::frame(&fs->m, std::string_view(bytes, got));

	char *const scratch = st->scratch.data();
	const char *const first = bytes - fs->src.held_len;
	const char *const end = bytes + got;
	ASAN_POISON_MEMORY_REGION(scratch, first - scratch);
	ASAN_POISON_MEMORY_REGION(end, scratch + SCRATCH_SIZE - end);
	const std::span<char, SCRATCH_SIZE> area(scratch, SCRATCH_SIZE);
	const framed f = take_newest(&fs->src, area, got);
	ASAN_UNPOISON_MEMORY_REGION(scratch, SCRATCH_SIZE);

	check(f.count == expected.count, "wrong count of complete messages");
	check(f.newest == expected.newest, "wrong newest message");
	check(f.count == 0 || f.cut == expected.cut, "wrongly said cut or not");
	check(f.newest.empty() || (f.newest.data() >= first &&
	                           f.newest.data() + f.newest.size() <= end),
	      "newest message outside the bytes framed");
	check(f.newest.empty() == (f.count == 0), "empty value or no value");
	check(f.newest.size() <= model::MAX_VALUE, "value over 127 bytes");
	check(f.newest.find_first_of(std::string_view("\0\n\r", 3)) ==
	          std::string_view::npos,
	      "value with a message end inside");
	check_held(fs);
	if (f.count > 0)
		append_value(&st->package, f.newest, fs->index);
}

void end_of_file(state *st, fuzz_source *fs)
{
	const std::string expected = model::take_tail(&fs->m);
	const std::string_view tail = take_tail(&fs->src);
	check(tail == expected, "wrong tail at end of file");
	check(fs->src.held_len == 0 && !fs->src.cutting,
	      "source not emptied at end of file");
	if (!tail.empty())
		append_value(&st->package, tail.substr(0, model::MAX_VALUE), fs->index);
}

void send(state *st, unsigned flags, input *in)
{
	package_state *p = &st->package;
	check_well_formed(p);
	if ((flags & WITH_CRC) != 0)
		append_crc(p);
	std::size_t room = model::PACKAGE_SIZE;
	if ((flags & CHOOSE_ROOM) != 0)
		room = SMALLEST_ROOM +
		       take_byte(in) % (model::PACKAGE_SIZE - SMALLEST_ROOM + 1);
	reset_package(p, room);
}

// Puts one read's bytes into the read area; returns how many.
std::size_t fill_read(state *st, unsigned op, input *in)
{
	char *const area = read_area(st);
	const unsigned what = op >> 4;
	if (what == PATTERN_READ) {
		const std::size_t len = (op & WHOLE_DRAIN) == WHOLE_DRAIN
		                            ? take_length(in)
		                            : 1 + std::size_t{take_byte(in)};
		const unsigned lengths = take_byte(in);
		const std::string_view pattern = take_bytes(in, 1 + (lengths & 0xfU));
		const std::string_view suffix = take_bytes(in, lengths >> 4);
		if (pattern.empty())
			return 0;
		const std::size_t body = len - std::min(len, suffix.size());
		for (std::size_t i = 0; i < body; i++)
			area[i] = pattern[i % pattern.size()];
		const std::size_t rest = std::min(suffix.size(), len - body);
		memcpy(area + body, suffix.data(), rest);
		return body + rest;
	}
	const std::size_t len =
	    what == LONG_READ ? take_length(in) : 1 + std::size_t{take_byte(in)};
	const std::string_view bytes = take_bytes(in, len);
	memcpy(area, bytes.data(), bytes.size());
	return bytes.size();
}

void set_index(fuzz_source *fs, input *in)
{
	std::uint32_t u = 0;
	for (int shift = 0; shift < 32; shift += 8)
		u |= std::uint32_t{take_byte(in)} << shift;
	fs->index = static_cast<int>(static_cast<std::int32_t>(u));
}

void run(state *st, input *in)
{
	while (in->pos < in->size) {
		const unsigned op = take_byte(in);
		const unsigned what = op >> 4;
		fuzz_source *fs = &st->sources[op & (SOURCES - 1)];
		if (what == END_OF_FILE) {
			end_of_file(st, fs);
		} else if (what == SEND) {
			send(st, op & 0xfU, in);
		} else if (what == SET_INDEX) {
			set_index(fs, in);
		} else {
			const std::size_t got = std::min(fill_read(st, op, in), st->budget);
			st->budget -= got;
			if (got > 0)
				frame_read(st, fs, got);
		}
	}
	for (fuzz_source &fs : st->sources)
		end_of_file(st, &fs);
	check_well_formed(&st->package);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size)
{
	state st = {};
	for (std::size_t k = 0; k < SOURCES; k++)
		st.sources[k].index = static_cast<int>(k);
	st.scratch.assign(SCRATCH_SIZE, '\x55');
	st.budget = READ_BUDGET;
	st.package.buffer.assign(model::PACKAGE_SIZE, '\0');
	reset_package(&st.package, model::PACKAGE_SIZE);
	input in = {data, size, 0};
	run(&st, &in);
	ASAN_UNPOISON_MEMORY_REGION(st.package.buffer.data(),
	                            st.package.buffer.size());
	return 0;
}
