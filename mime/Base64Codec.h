// Base64Codec and the base64 transfer encoding of mail bodies (RFC 2045).
//
// Base64Codec converts between octets and one base64 text without line breaks. The body
// functions work on mail bodies: DecodeBase64Body joins the body lines (nothing is trimmed, so
// a blank or any other octet outside the alphabet fails) and decodes them; EncodeBase64Body
// writes lines of 76 characters, each full line followed by CR LF and a shorter last line
// without one.
//
// Decoding accepts '=' padding in any group, not only the last: "x=" or "xx==" ends a group
// early and decoding goes on with the next one. It fails on a length that is not a multiple of
// 4, on an octet outside the alphabet, on '=' as the first or second character of a group, and
// on a third '=' not followed by a fourth.
//
// All functions are single passes that size their output once; the codec keeps no state, so
// every function may be called from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace envoy {

class Base64Codec {
 public:
  // The decoded size of a text of `text_length` characters before padding is taken off:
  // text_length / 4 * 3, an upper bound (the final count is lower by one per '=').
  static size_t DecodedSizeBound(size_t text_length);

  // The length of the encoded text of `octet_count` octets.
  static size_t EncodedSize(size_t octet_count);

  // Appends the base64 text of `octets` (with '=' padding, no line breaks) to *text.
  static void Encode(std::string_view octets, std::string* text);

  // Decodes `text` and appends the octets to *octets. Returns false and leaves *octets
  // unchanged when the text is not valid base64 (see above).
  static bool Decode(std::string_view text, std::string* octets);
};

// Decodes the body lines as one text joined without separators; appends the octets to *octets.
// An empty body gives no octets. Returns false and leaves *octets unchanged when the joined
// text does not decode.
bool DecodeBase64Body(std::span<const std::string> lines, std::string* octets);

// Appends the base64 text of `octets` to *text, cut into lines of 76 characters: every full
// line ends in CR LF, a shorter last line has none. Always succeeds.
void EncodeBase64Body(std::string_view octets, std::string* text);

}  // namespace envoy
