/*
 * Converts names and texts between UTF-8 and the byte encodings of the wire. Both directions pass
 * through code points: DecodeUtf8 and a reverse lookup turn UTF-8 into bytes, while table lookups,
 * Shown and AppendUtf8 turn bytes into UTF-8. A CodePage holds a shared table that is not changed
 * after it is built, so copies are cheap; code page 437 uses the table in this code and the others
 * are filled by SystemCodePageTable when opened. The process-wide name code page is one such
 * object, replaced through SetNameCodePage.
 */
#include "TextCodec.h"

#include <array>
#include <cstdint>
#include <vector>

#include "CodePageSystem.h"

namespace {

// Code page 437 from 0x80 on; below it is ASCII.
constexpr char32_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The length of the UTF-8 character at text[i] with the character, or 0
// for bytes that are no character (overlong forms and surrogates too).
size_t NextUtf8(const std::string& text, size_t i, char32_t* character) {
  // The caller keeps i below text.size(). On a return of 0 the character is left as it was.
  const auto lead = static_cast<uint8_t>(text[i]);
  const int extra = lead < 0x80             ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto next = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // Each length has a smallest value, which rules out longer spellings of the same character: C0
  // 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *character = value;
  return static_cast<size_t>(extra) + 1;
}

// One malformed sequence refuses the whole text, so callers never get a partial result. Empty text
// gives an empty list, not a refusal.
std::optional<std::vector<char32_t>> DecodeUtf8(const std::string& text) {
  std::vector<char32_t> characters;
  for (size_t i = 0; i < text.size();) {
    char32_t character = 0;
    const size_t length = NextUtf8(text, i, &character);
    if (length == 0) return std::nullopt;
    characters.push_back(character);
    i += length;
  }
  return characters;
}

// Expects a code point up to 0x10FFFF and does not check it. U+FFFD takes the three-byte branch
// and becomes EF BF BD.
void AppendUtf8(std::string& out, char32_t character) {
  if (character < 0x80) {
    out += static_cast<char>(character);
  } else if (character < 0x800) {
    out += static_cast<char>(0xC0 | (character >> 6));
    out += static_cast<char>(0x80 | (character & 0x3F));
  } else if (character < 0x10000) {
    out += static_cast<char>(0xE0 | (character >> 12));
    out += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (character & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (character >> 18));
    out += static_cast<char>(0x80 | ((character >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (character & 0x3F));
  }
}

// Tab and newline count as controls too. The upper range matters because terminals may take U+009B
// for the start of an escape sequence, just like ESC followed by a bracket.
bool IsControl(char32_t character) { return character < 0x20 || (character >= 0x7F && character < 0xA0); }

char32_t Shown(char32_t character, Controls controls) {
  return controls == Controls::Replace && IsControl(character) ? U'?' : character;
}

std::string HexEscape(uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = value < 0x100 ? "\\x" : "\\u";
  for (int shift = value < 0x100 ? 4 : 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
  return out;
}

// NUL skips the ASCII case and is not in the table either, so it ends as nothing. U+00E9 is found
// at index 2 and gives byte 0x82.
std::optional<char> CodePage437ByteOf(char32_t character) {
  if (character != 0 && character < 0x80) return static_cast<char>(character);
  for (int i = 0; i < 128; ++i) {
    if (kCodePage437High[i] == character) return static_cast<char>(0x80 + i);
  }
  return std::nullopt;
}

// The Windows code pages, of one or two bytes a character, that a server's
// names may be in. The others are not: UTF-8 and UTF-16, the ISO 2022 ones
// that shift between sets, and 1255 and 1258, which iconv reads combining a
// letter with the mark after it.
constexpr int kSupportedCodePages[] = {437, 737,  775,  850,  852,  855,  857,  858, 860, 861,
                                       862, 863,  864,  865,  866,  869,  874,  932, 936, 949,
                                       950, 1250, 1251, 1252, 1253, 1254, 1256, 1257};

bool IsSupported(int number) {
  for (int supported : kSupportedCodePages) {
    if (supported == number) return true;
  }
  return false;
}

// A character that a name may carry: no C1 control (no code page of names
// has one; where the system reads a byte as one, the byte has no
// character of its own).
char32_t Kept(char32_t character) {
  // The lead-byte marker is tested first because it is no character: ToUtf8 needs it intact to
  // know that a second byte follows.
  return character != kLeadByte && character >= 0x80 && character < 0xA0 ? kNoCharacter : character;
}

}  // namespace

// An entry of single is a character, kLeadByte or kNoCharacter. Where single marks a lead byte,
// pairs must reach every index from lead << 8 to lead << 8 | 0xFF, since ToUtf8 looks there
// without checking the size.
struct CodePage::Table {
  std::array<char32_t, 256> single{};
  std::vector<char32_t> pairs;  // lead << 8 | trail; empty for a code page of single bytes
};

CodePage::CodePage() {
  // Built once for all default-constructed objects, which then share it; the language makes this
  // first initialisation safe between threads.
  static const std::shared_ptr<const Table> table437 = [] {
    auto table = std::make_shared<Table>();
    for (int byte = 0; byte < 256; ++byte) {
      table->single[byte] = byte < 0x80 ? static_cast<char32_t>(byte) : kCodePage437High[byte - 0x80];
    }
    return table;
  }();
  table_ = table437;
}

std::optional<CodePage> CodePage::Open(int number, std::string* error) {
  if (!IsSupported(number)) {
    *error = "code page " + std::to_string(number) + " is not one of the names' code pages (" +
             SupportedCodePages() + ")";
    return std::nullopt;
  }
  CodePage page;
  // A default CodePage already is 437, so the system's conversion is not asked for it.
  if (number == 437) return page;
  auto table = std::make_shared<Table>();
  if (!SystemCodePageTable(number, &table->single, &table->pairs, error)) return std::nullopt;
  for (char32_t& character : table->single) character = Kept(character);
  for (char32_t& character : table->pairs) character = Kept(character);
  // Number and table change together: FromUtf8 encodes by the number and checks the outcome
  // against the table, so a mismatch would refuse valid names.
  page.number_ = number;
  page.table_ = std::move(table);
  return page;
}

bool CodePage::DoubleByte() const { return !table_->pairs.empty(); }

// Does not fail: bytes without a character become U+FFFD, and the controls setting applies only to
// real characters.
std::string CodePage::ToUtf8(const std::string& bytes, Controls controls) const {
  std::string out;
  const Table& table = *table_;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    char32_t character = table.single[byte];
    if (character == kLeadByte) {
      // Until a valid pair is found the lead byte stands for nothing, which also covers a lead
      // byte at the very end of the text.
      character = kNoCharacter;
      if (i + 1 < bytes.size()) {
        // Lead 0x83 with trail 0x41 looks up index 0x8341.
        const char32_t pair =
            table.pairs[static_cast<size_t>(byte << 8 | static_cast<uint8_t>(bytes[i + 1]))];
        if (pair != kNoCharacter) {
          character = pair;
          // The second byte is consumed only when the pair exists. Otherwise it is read again on
          // its own, so a stray lead byte does not swallow the letter after it.
          ++i;
        }
      }
    }
    AppendUtf8(out, character == kNoCharacter ? U'\uFFFD' : Shown(character, controls));
  }
  return out;
}

std::optional<std::string> CodePage::FromUtf8(const std::string& utf8) const {
  // Malformed UTF-8 is turned away first, so that SystemEncode is given only well-formed text.
  if (!DecodeUtf8(utf8)) return std::nullopt;
  const auto bytes = number_ == 437 ? Utf8ToCodePage437(utf8) : SystemEncode(number_, utf8);
  // What the system sends must read back as the same text here, or a
  // server would look for another name than the one asked for.
  if (!bytes || bytes->find('\0') != std::string::npos || ToUtf8(*bytes, Controls::Keep) != utf8)
    return std::nullopt;
  return bytes;
}

std::string SupportedCodePages() {
  std::string text;
  for (int number : kSupportedCodePages) text += (text.empty() ? "" : ", ") + std::to_string(number);
  return text;
}

namespace {

// Made at its first use, whichever file's start-up comes first.
CodePage& NameCodePageSlot() {
  static CodePage page;
  return page;
}

}  // namespace

const CodePage& NameCodePage() { return NameCodePageSlot(); }
// Assigns into the same object that NameCodePage hands out by reference, without a lock, which is
// why it has to happen before other threads read it.
void SetNameCodePage(const CodePage& page) { NameCodePageSlot() = page; }

std::optional<std::string> Utf8ToCodePage437(const std::string& text) {
  const auto characters = DecodeUtf8(text);
  if (!characters) return std::nullopt;
  std::string bytes;
  for (char32_t character : *characters) {
    const auto byte = CodePage437ByteOf(character);
    if (!byte) return std::nullopt;
    bytes += *byte;
  }
  return bytes;
}

// The first 256 code points are the Latin-1 bytes themselves, so a cast is the whole conversion:
// U+00E9 becomes E9, while U+20AC is refused.
std::optional<std::string> Utf8ToLatin1(const std::string& text) {
  const auto characters = DecodeUtf8(text);
  if (!characters) return std::nullopt;
  std::string bytes;
  for (char32_t character : *characters) {
    if (character == 0 || character > 0xFF) return std::nullopt;
    bytes += static_cast<char>(character);
  }
  return bytes;
}

std::string CodePage437ToUtf8(const std::string& bytes, Controls controls) {
  std::string out;
  for (char byte : bytes) {
    // Going through uint8_t matters where char is signed: byte 0x82 would otherwise be negative
    // and miss the upper half of the table.
    const auto value = static_cast<uint8_t>(byte);
    const char32_t character = value < 0x80 ? value : kCodePage437High[value - 0x80];
    AppendUtf8(out, Shown(character, controls));
  }
  return out;
}

std::string Latin1ToUtf8(const std::string& bytes, Controls controls) {
  std::string out;
  for (char byte : bytes) AppendUtf8(out, Shown(static_cast<uint8_t>(byte), controls));
  return out;
}

// The scan runs in order, so a control character ahead of the first malformed byte still gives
// true.
bool HasControlCharacter(const std::string& utf8) {
  for (size_t i = 0; i < utf8.size();) {
    char32_t character = 0;
    const size_t length = NextUtf8(utf8, i, &character);
    if (length == 0) return false;  // not UTF-8 at all, refused as such
    if (IsControl(character)) return true;
    i += length;
  }
  return false;
}

std::string EscapeForTerminal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t character = 0;
    const size_t length = NextUtf8(text, i, &character);
    if (length == 0) {
      // Only the one byte is escaped and decoding resumes at the next, so readable text after a
      // bad byte survives: FF 41 comes out as \xFFA.
      out += HexEscape(static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (IsControl(character)) {
      out += HexEscape(character);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}
