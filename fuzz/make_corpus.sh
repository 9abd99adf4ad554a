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
