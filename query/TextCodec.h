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

// Every byte has a character; control characters come out as '?' so that
// what a server sends cannot steer the terminal.
std::string CodePage437ToUtf8(const std::string& bytes);
std::string Latin1ToUtf8(const std::string& bytes);
