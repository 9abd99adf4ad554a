#!/usr/bin/env bash
# Writes the framing fuzzer's seed inputs into fuzz/corpus/, one file per
# case, in the step format described atop framing_fuzzer.cpp.  The files are
# kept in the tree; run this again after changing a case here.
set -euo pipefail
cd "$(dirname "$0")"

# byte VALUE...: one byte for each arithmetic expression.
byte() {
	local b
	for b; do
		printf '%b' "\\x$(printf %02x "$((b))")"
	done
}

# read_bytes SOURCE TEXT: one read of TEXT's bytes (printf %b escapes), as a
# short read up to 256 bytes and as a long one above.
read_bytes() {
	local tmp len
	tmp=$(mktemp)
	printf '%b' "$2" >"$tmp"
	len=$(stat -c %s "$tmp")
	if ((len <= 256)); then
		byte "$1" "$len - 1"
	else
		byte "0xa0 | $1" "($len - 1) & 255" "($len - 1) >> 8"
	fi
	cat "$tmp"
	rm -f "$tmp"
}

# pattern SOURCE LENGTH PATTERN [SUFFIX]: one read of LENGTH bytes, PATTERN
# repeated and ended by SUFFIX (at most 16 and 15 bytes).
pattern() {
	local tmp plen slen
	tmp=$(mktemp)
	printf '%b' "$3" >"$tmp"
	plen=$(stat -c %s "$tmp")
	printf '%b' "${4:-}" >>"$tmp"
	slen=$(($(stat -c %s "$tmp") - plen))
	byte "0xbc | $1" "($2 - 1) & 255" "($2 - 1) >> 8" \
		"($slen << 4) | ($plen - 1)"
	cat "$tmp"
	rm -f "$tmp"
}

eof() { byte "0xc0 | $1"; }
send() { byte 0xd0; }
send_with_crc() { byte 0xd1; }
# index SOURCE ID: the source's VALUE_ID becomes ID.
index() {
	byte "0xe0 | $1" "$2 & 255" "($2 >> 8) & 255" "($2 >> 16) & 255" \
		"($2 >> 24) & 255"
}
xs() { printf 'x%.0s' $(seq "$1"); }

rm -rf corpus
mkdir corpus

{ read_bytes 0 '2.400\0'; send; } >corpus/one_reading
{ read_bytes 0 '1\x002\x003\x004\x005\x00'; send; } >corpus/five_in_one_read
{ read_bytes 0 'one\ntwo\r\n'; read_bytes 0 '7\r'; read_bytes 0 '\n'
  read_bytes 0 '\r\n\0a\rb\n'; send; } >corpus/line_ends
{ read_bytes 0 '2.4'; read_bytes 0 '00\0'; read_bytes 1 'a\0b'
  read_bytes 1 'c\0d\0'; send; } >corpus/split_across_reads
{ read_bytes 0 "$(xs 130)"; read_bytes 0 "$(xs 50)"; read_bytes 0 'x\0b\0'
  read_bytes 1 "$(xs 127)\r"; read_bytes 1 '\nok\n'
  read_bytes 2 "$(xs 100)"; read_bytes 2 "$(xs 100)\0z\0"
  send; } >corpus/overlong_across_reads
{ read_bytes 0 'a\0b'; eof 0; read_bytes 1 "$(xs 140)"; eof 1
  read_bytes 2 "$(xs 127)\r"; eof 2; read_bytes 3 'c\r'; eof 3
  send; } >corpus/tail_at_end_of_file
{ pattern 0 65536 '1234567\n'; pattern 1 65536 '9\0' '12\r'
  pattern 2 65535 'x'; eof 1; send_with_crc; } >corpus/full_drains
{ index 0 2147483647; index 1 -2147483648; index 2 10
  read_bytes 0 "$(xs 100)\0"; read_bytes 1 'a b\tc\x01\x7f=\xc3\xa9\0'
  read_bytes 2 "$(xs 120)\n"; read_bytes 3 '2.400\0'
  send_with_crc; read_bytes 3 '1.5\0'; send_with_crc; } >corpus/full_package
{ read_bytes 0 "$(xs 107)\xc3\xa9\0"; read_bytes 1 "$(xs 107)\xe2\x82\xac\0"
  read_bytes 2 "$(xs 106)\xf0\x9f\x98\x80\0"; read_bytes 3 "$(xs 108)\xc3x\0"
  send; } >corpus/utf8_at_the_cut
# A pair that fits only as cut before its split character: 129 characters
# used, 126 left.
{ read_bytes 0 "$(xs 100)\0"; read_bytes 1 "$(xs 108)\xc3\xa9\0"
  send; } >corpus/utf8_cut_that_fits
# A Unicode blank in every place the package's cleaning must find it.
{ read_bytes 0 '1\xc2\xa02\xc2\x85\xe3\x80\x80\0'; read_bytes 1 '\x85\xa0\xc3\xa0\0'
  read_bytes 2 '\xe2\x80\x80\xe2\x80\x8a\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xaf\0'
  read_bytes 3 "$(xs 107)\xe1\x9a\x80\0"; send; } >corpus/unicode_blanks
# Bytes that look like UTF-8 but are no well-formed character (a longer
# form than needed, a surrogate, past U+10FFFF): their 0xA0 and 0x85 are
# blanks; at the cut they are still one character.
{ read_bytes 0 '\xe0\x80\xa0\xed\xa0\x80\xc0\xa0\0'
  read_bytes 1 '\xf4\x90\x80\xa0\xf0\x80\x80\x85\xe0\x82\xa0\0'
  read_bytes 2 '\xe0\xa0\xa0\xed\x9f\x85\xf4\x8f\xbf\x85\0'
  read_bytes 3 "$(xs 106)\xed\xa0\x80\0"; send
  read_bytes 0 "$(xs 108)\xe0\x80\xa0\0"; send; } >corpus/ill_formed_utf8
# The edges of the UTF-8 reading: bytes no character begins with (0xF5 to
# 0xFF), a lead byte at the value's end, a character that would run past
# the value's end at the cut, continuation bytes out of range after the
# second byte, 0xF5 at the cut, and the white space of U+2029, U+205F and
# U+1680.
{ read_bytes 0 '\xf5\xa0\xff\x85a\xe2\x80\0'
  read_bytes 1 '\xe2\x80\xa9\xe2\x81\x9f\xe1\x9a\x80\0'
  read_bytes 2 "$(xs 108)\xe2\x80\0"
  read_bytes 3 '\xe2\x80\x41\xe2\x80\xc0\xf0\x90\x80\x41\xf4\x8f\xbf\xbf\0'
  send; read_bytes 0 "$(xs 108)\xf5\x80\0"; send; } >corpus/utf8_edges
# A package with no room left for its CRC field; cut-off rests that end at
# the first byte of a read and at its last ("\r", a zero byte); control
# bytes inside a message, which end none.
{ read_bytes 0 "$(xs 109)\0"; read_bytes 1 "$(xs 90)\0"; send_with_crc
  read_bytes 2 "$(xs 130)"; read_bytes 2 '\nz\n'; send
  read_bytes 0 "$(xs 130)"; read_bytes 0 'yy\r'; read_bytes 1 "$(xs 130)"
  read_bytes 1 'y\0'; read_bytes 0 'a\tb\x01c\n'; send; } >corpus/crc_left_out
{ read_bytes 0 'a\rb\rc'; read_bytes 0 '\r\n'; eof 0
  read_bytes 1 "$(xs 127)\r"; read_bytes 1 "$(xs 128)\r"; send; } >corpus/carriage_returns

# The read loop fuzzer's seeds, in the script format described atop
# read_loop_fuzzer.cpp: one file per case in read_loop_corpus/.
rl_sources() { byte "$1 - 1"; }
rl_go() { byte 0; }
# rl_write FIFO TEXT: the FIFO's writer writes TEXT (printf %b escapes, up
# to 256 bytes).
rl_write() {
	local tmp len
	tmp=$(mktemp)
	printf '%b' "$2" >"$tmp"
	len=$(stat -c %s "$tmp")
	byte "0x20 | $1" "$len - 1"
	cat "$tmp"
	rm -f "$tmp"
}
# rl_pattern FIFO LENGTH PATTERN [SUFFIX]: a write of LENGTH bytes.
rl_pattern() {
	local tmp plen slen
	tmp=$(mktemp)
	printf '%b' "$3" >"$tmp"
	plen=$(stat -c %s "$tmp")
	printf '%b' "${4:-}" >>"$tmp"
	slen=$(($(stat -c %s "$tmp") - plen))
	byte "0x40 | $1" "($2 - 1) & 255" "($2 - 1) >> 8" \
		"($slen << 4) | ($plen - 1)"
	cat "$tmp"
	rm -f "$tmp"
}
rl_close() { byte "0x60 | $1"; }
rl_eintr() { byte 0x80; }
rl_open_fails() { byte "0xa0 | $1"; } # 0: ENOENT, 1: EMFILE
rl_poll_fails() { byte "0xc0 | $1"; } # 0: EINTR, 1: nothing ready
# rl_stale N: after a cycle, the first N sources are read again.
rl_stale() { byte "$1"; }

rm -rf read_loop_corpus
mkdir read_loop_corpus
cd read_loop_corpus

{ rl_sources 1; rl_write 0 '2.400\0'; rl_go; rl_write 0 '1\n2\n3\n'; rl_go
  rl_write 0 '4'; rl_go; rl_write 0 '\n'; rl_go; } >one_source
# A writer without message ends: after the first cut every read of its
# rest ends the source's turn, and the other source's values go on.
{ rl_sources 2; rl_write 0 '1\n'; rl_write 1 'a\n'; rl_go; rl_go; rl_stale 0
  rl_pattern 0 300 'x'; rl_write 1 'b\n'; rl_go; rl_go; rl_stale 0
  rl_pattern 0 300 'x'; rl_write 1 'c\n'; rl_go; rl_go; rl_stale 0
  rl_pattern 0 300 'x'; rl_write 1 'd\n'; rl_go; rl_go; rl_stale 0
  rl_write 0 'x\nok\n'; rl_write 1 'e\n'; rl_go; rl_go; } >writer_without_ends
# Old Mac line ends: "\r" alone ends every message.
{ rl_sources 2; rl_write 0 'a\rb\rc\r'; rl_write 1 '1\r\n'; rl_go; rl_go
  rl_stale 0; rl_write 0 'd\r'; rl_write 1 '2\r'; rl_go; rl_write 1 '\n'
  rl_go; rl_stale 0; rl_write 0 '\r\n\re'; rl_go; rl_write 0 '\r'; rl_go
  rl_go; } >carriage_return_ends
# A gone writer's tail behind another source's wait: source 0's writer
# leaves an unfinished message, which is sent; source 1's writer goes and
# its reopen waits, while a new writer of source 0 writes into the FIFO
# whose reopen is due; the read again after the wait takes its newest.
{ rl_sources 2; rl_write 0 '1\n'; rl_write 1 'a\n'; rl_go; rl_go; rl_stale 0
  rl_write 0 'tail'; rl_close 0; rl_go; rl_go; rl_close 1; rl_go
  rl_write 0 '3\n4\n'; rl_write 1 'b\n'; rl_go; rl_go; rl_stale 1; rl_go; rl_go
  rl_write 0 '5\n'; rl_write 1 'c\n'; rl_go; rl_go; rl_stale 0; } \
	>tail_behind_a_wait
# A writer that restarts: the tail is sent, the reopen waits at the next
# read; a writer gone with nothing held is reopened at once.
{ rl_sources 2; rl_write 0 'a\nb'; rl_close 0; rl_write 1 '1\n'; rl_go; rl_go
  rl_go; rl_stale 0; rl_write 0 'c\n'; rl_close 1; rl_go; rl_go
  rl_write 1 '2\n'; rl_go; rl_stale 1; rl_write 0 'd\n'; rl_go; rl_go; } \
	>writer_restarts
# A reopen onto the same FIFO (the collector's table refuses another
# source's file; to the read loop it is a reopen like any other).
{ rl_sources 2; rl_write 0 '1\n'; rl_write 1 '2\n'; rl_close 1; rl_go; rl_go
  rl_go; rl_stale 0; rl_write 1 '3\n'; rl_go; rl_go; rl_stale 0; } \
	>reopen_same_file
{ rl_sources 1; rl_write 0 'a\n'; rl_go; rl_close 0; rl_open_fails 1; rl_go
  rl_go; rl_write 0 'b\n'; rl_go; rl_go; } >emfile_at_a_reopen
{ rl_sources 2; rl_write 0 'a\n'; rl_write 1 '1\n'; rl_go; rl_go; rl_stale 0
  rl_close 0; rl_open_fails 0; rl_go; rl_go; rl_go; rl_go; } >enoent_at_a_reopen
# A reopen due after a gone writer's tail that fails: the next read fails
# and ends the loop.
{ rl_sources 2; rl_write 0 'a\n'; rl_write 1 '1\n'; rl_go; rl_go; rl_stale 0
  rl_write 0 'tail'; rl_close 0; rl_open_fails 0; rl_write 1 '2\n'; rl_go
  rl_go; rl_stale 0; rl_go; rl_write 1 '3\n'; rl_go; rl_stale 0; rl_go; } \
	>failed_due_reopen
# The read again over a source reopened in this cycle (left out of the
# poll), one with nothing new, and one with new bytes whose read is
# interrupted.
{ rl_sources 4; rl_write 0 'a\n'; rl_write 1 'b\n'; rl_write 2 'c\n'
  rl_write 3 'd\n'; rl_go; rl_go; rl_go; rl_go; rl_stale 0
  rl_close 0; rl_go; rl_go; rl_write 0 'e\n'; rl_go
  rl_write 1 'f\n'; rl_go; rl_write 2 'g\n'; rl_go
  rl_write 3 'h\n'; rl_write 2 'i\n'; rl_go; rl_stale 3
  rl_eintr; rl_go; rl_go; rl_go; rl_go; rl_go; rl_go; } >read_again_edges
{ rl_sources 3; rl_eintr; rl_go; rl_write 0 'a\n'; rl_go; rl_write 1 'b\n'
  rl_go; rl_write 2 'c\n'; rl_go; rl_write 0 'd\n'; rl_poll_fails 0
  rl_stale 2; rl_write 1 'e\n'; rl_poll_fails 1; rl_go; rl_stale 2
  rl_eintr; rl_go; rl_stale 2; } >eintr_and_failing_polls
{ rl_sources 2; rl_pattern 0 200 'y'; rl_go; rl_pattern 0 100 'y' '\0z\0'
  rl_write 1 'p\n'; rl_go; rl_go; rl_stale 1; rl_pattern 0 65536 '12\n'
  rl_pattern 1 65536 '9\0' '8'; rl_go; rl_go; rl_stale 1; } >overlong_and_drains
