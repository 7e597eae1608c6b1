// FilterText: the text conversions between the gateway's byte strings and the 16-bit strings of
// the message filters.
//
// Messages travel through the gateway as the bytes their sender wrote, in the charset the
// message declares. A filter sees them as UTF-16 code units (a shared-library filter) or as
// UTF-8 (an executable filter, which gets Utf16ToUtf8 of the same units), and its answer comes
// back as UTF-8 without a byte-order mark.
//
// A text that is not valid in its charset is never cut short or patched up: the conversion
// fails and the caller treats the filter step as failed. Characters above U+FFFF travel as
// surrogate pairs and come back as four-byte UTF-8.
//
// Threads: plain functions without shared state; iconv descriptors are opened per call.
#pragma once

#include <string>
#include <string_view>

namespace envoy {

// Strict UTF-8 to UTF-16: sequences of one to four bytes in their shortest form, values up to
// U+10FFFF and none in the surrogate range U+D800..U+DFFF. Values above U+FFFF become surrogate
// pairs. A NUL byte becomes a zero unit. false (*units then holds a partial result) at the first
// invalid or incomplete sequence.
bool Utf8ToUtf16(std::string_view bytes, std::u16string* units);

// Whether `bytes` is UTF-8 by exactly the rules of Utf8ToUtf16 (a NUL byte included), without
// making the units.
bool IsUtf8(std::string_view bytes);

// UTF-16 to UTF-8: a unit below U+D800 or above U+DFFF becomes one to three bytes, a high
// surrogate followed by a low surrogate becomes one four-byte sequence, and a zero unit adds
// nothing. false (*bytes then holds a partial result) for a surrogate without its partner.
bool Utf16ToUtf8(std::u16string_view units, std::string* bytes);

// The message text as a filter receives it, chosen by its first bytes:
//   FF FE     the rest is UTF-16 little-endian (a trailing odd byte is ignored);
//   FE FF     the rest is UTF-16 big-endian (likewise);
//   EF BB BF  the rest is UTF-8;
//   otherwise the text is in `charset`: UTF-8 when the charset is empty, "UTF-8" or "US-ASCII"
//             (ASCII is a subset of UTF-8), else converted from that charset with iconv.
// The string ends at its first zero unit; a zero unit followed by anything but zero units would
// cut the text short and fails. The UTF-16 forms must hold well-formed surrogate pairs.
// false when the text is not valid in its charset or the charset is unknown.
bool TextToFilterString(std::string_view text, std::string_view charset, std::u16string* units);

// What an executable filter receives: the UTF-8 form (Utf16ToUtf8) of the units
// TextToFilterString makes of the text, with the same failures. Text that needs no conversion
// (UTF-8, after its mark if it has one, up to its first NUL) is not copied: *utf8 then views
// `text`, and otherwise *storage, which holds the converted text.
bool TextToFilterUtf8(std::string_view text, std::string_view charset, std::string* storage,
                      std::string_view* utf8);

// An executable filter's answer made the text the gateway keeps, in place: what
// FilterStringToText makes of its units. false when it is not UTF-8 or holds a NUL byte;
// otherwise a leading byte-order mark is removed and the rest is kept as it is.
bool FilterAnswerToText(std::string* answer);

// The filter's answer as the gateway keeps it: Utf16ToUtf8 of `units` without a leading
// byte-order mark (U+FEFF). false for a surrogate without its partner.
bool FilterStringToText(std::u16string_view units, std::string* text);

}  // namespace envoy
