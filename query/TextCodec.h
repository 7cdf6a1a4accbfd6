// The two byte encodings of the extension protocol, to and from the UTF-8 of
// the command line and the console: names travel in the server's OEM code
// page (code page 437 here, the one of English Windows), texts in ISO 8859-1.
#pragma once

#include <optional>
#include <string>

// Nothing when text is not valid UTF-8 or holds a character that the
// encoding has no byte for. The NUL character ends a wire string and is
// refused too.
std::optional<std::string> Utf8ToCodePage437(const std::string& text);
std::optional<std::string> Utf8ToLatin1(const std::string& text);

// What becomes of control characters in what a server sends: kept, for
// JSON, which escapes them, or replaced by '?' for the terminal, so that
// they cannot steer it.
enum class Controls { Keep, Replace };

// Every byte has a character.
std::string CodePage437ToUtf8(const std::string& bytes, Controls controls = Controls::Replace);
std::string Latin1ToUtf8(const std::string& bytes, Controls controls = Controls::Replace);

// Whether UTF-8 text holds a control character (C0, DEL or C1).
bool HasControlCharacter(const std::string& utf8);

// The user's own text, safe to echo on a terminal: control characters and
// bytes that are no UTF-8 come out as \xNN (or \uNNNN).
std::string EscapeForTerminal(const std::string& text);
