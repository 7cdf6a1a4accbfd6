/*
 * Builds the table of a code page, and encodes names into it, with the Windows conversion
 * functions. SystemCodePageTable asks Windows which bytes are lead bytes, decodes the other single
 * bytes, and then tries each lead byte with all 256 second bytes. SystemEncode goes from UTF-8
 * through UTF-16 to the code page, measuring each step before it converts.
 */
#include <windows.h>

#include <cstdint>

#include "CodePageSystem.h"

namespace {

// The character of one or two bytes, or nothing: a pair of UTF-16 units
// (a surrogate pair) is one character too.
bool DecodeSequence(UINT codePage, const uint8_t* bytes, int size, char32_t* character) {
  wchar_t units[4];
  // With MB_ERR_INVALID_CHARS bad bytes make the call return 0, which neither test below accepts,
  // instead of yielding a replacement character.
  const int count = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(bytes),
                                        size, units, 4);
  // A surrogate on its own is half a character, so it is refused.
  if (count == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF)) {
    *character = units[0];
    return true;
  }
  // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
  if (count == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
    *character = 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
    return true;
  }
  return false;
}

}  // namespace

bool SystemCodePageTable(int number, std::array<char32_t, 256>* single, std::vector<char32_t>* pairs,
                         std::string* error) {
  const UINT codePage = static_cast<UINT>(number);
  CPINFO info{};
  if (!IsValidCodePage(codePage) || !GetCPInfo(codePage, &info)) {
    *error = "this system has no conversion for code page " + std::to_string(number);
    return false;
  }
  bool leads = false;
  for (int value = 0; value < 256; ++value) {
    const uint8_t bytes[1] = {static_cast<uint8_t>(value)};
    char32_t character = 0;
    // Lead bytes are settled before decoding, since one alone is no whole character and would end
    // up as kNoCharacter.
    if (info.MaxCharSize > 1 && IsDBCSLeadByteEx(codePage, bytes[0])) {
      (*single)[value] = kLeadByte;
      leads = true;
    } else {
      (*single)[value] = DecodeSequence(codePage, bytes, 1, &character) ? character : kNoCharacter;
    }
  }
  pairs->clear();
  if (leads) {
    // Pairs that do not decode keep this kNoCharacter.
    pairs->assign(65536, kNoCharacter);
    for (int lead = 0; lead < 256; ++lead) {
      if ((*single)[lead] != kLeadByte) continue;
      for (int trail = 0; trail < 256; ++trail) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
        char32_t character = 0;
        if (DecodeSequence(codePage, bytes, 2, &character))
          (*pairs)[static_cast<size_t>(lead << 8 | trail)] = character;
      }
    }
  }
  return true;
}

std::optional<std::string> SystemEncode(int number, const std::string& utf8) {
  const UINT codePage = static_cast<UINT>(number);
  // The conversion functions fail on a length of 0, so an empty name is answered here.
  if (utf8.empty()) return std::string();
  // A null buffer of size 0 asks for the number of units needed; invalid UTF-8 gives 0.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                      units);
  BOOL usedDefault = FALSE;
  // No best fit: a character the code page lacks is refused, never sent as
  // a look-alike.
  const int size = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr, 0,
                                       nullptr, &usedDefault);
  // usedDefault tells that some character was replaced by the default one, so the bytes would name
  // something else.
  if (size <= 0 || usedDefault) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), units, bytes.data(), size, nullptr,
                      &usedDefault);
  if (usedDefault) return std::nullopt;
  return bytes;
}
