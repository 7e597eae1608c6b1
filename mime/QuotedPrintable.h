// The quoted-printable transfer encoding of mail bodies (RFC 2045).
//
// DecodeQuotedPrintable reads body lines (CR LF already removed). Each line loses its trailing
// white space (space, tab, CR, LF, vertical tab, form feed); an '=' that then ends the line is
// a soft line break, every other line ends in CR LF in the output. An '=' with two or more
// characters after it takes the next two as hex digits: upper and lower case digits decode
// alike, and other characters are not refused but give a value by the same arithmetic. An '='
// with exactly one character after it is not an escape: both are copied as they stand. Nothing
// beyond the line is ever read.
//
// EncodeQuotedPrintable writes text lines: octets 0x21-0x7E except '=' as they are, a blank as
// it is unless it would end a line (then =20 or =09), CR LF, LF CR, a lone CR and a lone LF as
// one CR LF each, every other octet as '=' and two upper-case hex digits. A soft line break
// ("=" CR LF) is written once a line has reached 70 characters, so no line is longer than 74
// characters before its CR LF.
//
// Both are single passes that size their output in large steps; they keep no state, so they
// may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace envoy {

// Decodes the body lines and appends the octets to *octets. Returns false (with *octets
// unchanged) only when memory for the output cannot be obtained.
bool DecodeQuotedPrintable(std::span<const std::string> lines, std::string* octets);

// Appends the quoted-printable text of `octets` to *text. Always succeeds.
void EncodeQuotedPrintable(std::string_view octets, std::string* text);

}  // namespace envoy
