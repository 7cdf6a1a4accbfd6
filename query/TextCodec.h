// The two byte encodings of the extension protocol, to and from the UTF-8 of
// the command line and the console: names travel in the server's OEM code
// page (437, the one of English Windows, unless --codepage names another),
// texts in ISO 8859-1.
#pragma once

#include <memory>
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

// The code page of a server's names and status texts. 437 comes from the
// program's own table; every other one is taken from the system's
// conversion (iconv on Linux, Windows's own there) once, when it is opened,
// into a table that is read the same way on both: a byte the code page
// gives no character, a first byte of a pair without a second that makes
// one, and a byte that stands for a C1 control all read as U+FFFD, and the
// bytes after it are read afresh. So the same bytes give the same UTF-8 on
// Linux and on Windows wherever the two systems agree on the code page.
class CodePage {
 public:
  CodePage();  // 437

  // Nothing, with why in error, for a number that is not a single- or
  // double-byte code page of names (SupportedCodePages) or that the system
  // cannot convert.
  static std::optional<CodePage> Open(int number, std::string* error);

  int Number() const { return number_; }
  bool DoubleByte() const;

  std::string ToUtf8(const std::string& bytes, Controls controls = Controls::Replace) const;
  // utf8 in the code page, exactly: nothing when it is no UTF-8 or a
  // character has no bytes of its own there (no look-alike is sent).
  std::optional<std::string> FromUtf8(const std::string& utf8) const;

 private:
  struct Table;
  int number_ = 437;
  std::shared_ptr<const Table> table_;
};

// The numbers that --codepage takes, as a person reads them: "437, 737, ...".
std::string SupportedCodePages();

// The code page of every name and status text the program reads or sends:
// 437 until the command line names another. Set once, before any thread
// that reads it starts.
const CodePage& NameCodePage();
void SetNameCodePage(const CodePage& page);

// Whether UTF-8 text holds a control character (C0, DEL or C1).
bool HasControlCharacter(const std::string& utf8);

// The user's own text, safe to echo on a terminal: control characters and
// bytes that are no UTF-8 come out as \xNN (or \uNNNN).
std::string EscapeForTerminal(const std::string& text);
