// Small text helpers shared by every package: printf-style formatting into a
// std::string and the quoting used by "%q" in messages.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list ap);

// Double-quoted form of `s` with backslash escapes for quotes, backslashes and
// non-printable characters: \n, \t, \r and the like, \xNN for other bytes
// below 0x20, 0x7f and bytes of invalid UTF-8, and \uNNNN or \UNNNNNNNN for
// characters beyond ASCII that are not printable (the C1 controls, among
// them the control sequence introducer U+009B, spaces other than U+0020,
// U+2028, U+2029, format characters such as U+200E or U+FEFF, private use,
// noncharacters). A hostile name in a message cannot drive a terminal.
// Printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// Lexically cleaned path: repeated separators and "." elements dropped, ".."
// resolved against the preceding element, no trailing separator. An empty
// result is ".".
std::string CleanPath(std::string_view path);

// a + "/" + b, cleaned. An empty `a` gives `b` cleaned.
std::string JoinPath(std::string_view a, std::string_view b);

// Last element of a path after removing trailing slashes ("/" for the root,
// "." for an empty path).
std::string BaseName(std::string_view path);

// Leading and trailing ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);

// Decodes hex (either case). Returns false and sets *err_text on an odd length
// or a non-hex character.
bool HexDecode(std::string_view text, std::string* out, std::string* err_text);

// Decodes exactly text.size() / 2 bytes into out without allocating; false
// for an odd length or a non-hex character (out is then unspecified).
bool HexDecodeTo(std::string_view text, uint8_t* out);

}  // namespace base
