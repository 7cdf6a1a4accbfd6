/*
 * Builds the table of a code page, and encodes names into it, with iconv. SystemCodePageTable
 * tries all 256 single bytes, and where iconv reports an unfinished sequence it marks a lead byte
 * and tries that byte with all 256 second bytes. SystemEncode goes the other way for a whole
 * string, and gives nothing rather than a partial result. Each call opens its own converter and
 * closes it before returning.
 */
#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "CodePageSystem.h"

namespace {

// What iconv makes of one sequence of bytes: one character, the start of a
// longer sequence, or nothing.
enum class Decoded { Character, Incomplete, Invalid };

// size is 1 or 2, as input has room for no more; character is set only when Character is returned.
Decoded DecodeSequence(iconv_t converter, const uint8_t* bytes, size_t size, char32_t* character) {
  // A call without buffers puts the converter back in its initial state. One converter serves
  // every sequence, so what an earlier one left behind would otherwise colour this one.
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char input[2];
  for (size_t i = 0; i < size; ++i) input[i] = static_cast<char>(bytes[i]);
  unsigned char output[16];
  char* in = input;
  size_t inLeft = size;
  char* out = reinterpret_cast<char*>(output);
  size_t outLeft = sizeof output;
  const size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
  // EINVAL means that the input ended inside a character, which for a single byte marks it as a
  // lead byte.
  if (result == static_cast<size_t>(-1)) return errno == EINVAL ? Decoded::Incomplete : Decoded::Invalid;
  // Whatever a converter keeps back for a character that might follow.
  iconv(converter, nullptr, nullptr, &out, &outLeft);
  const size_t written = sizeof output - outLeft;
  // UTF-32LE writes four bytes a character, the lowest first and with no byte order mark: "A" is
  // 41 00 00 00.
  if (written != 4) return Decoded::Invalid;  // no character, or more than one
  *character = static_cast<char32_t>(output[0] | (output[1] << 8) | (output[2] << 16)) |
               (static_cast<char32_t>(output[3]) << 24);
  return Decoded::Character;
}

std::string IconvName(int number) { return "CP" + std::to_string(number); }

}  // namespace

bool SystemCodePageTable(int number, std::array<char32_t, 256>* single, std::vector<char32_t>* pairs,
                         std::string* error) {
  const iconv_t converter = iconv_open("UTF-32LE", IconvName(number).c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    *error = "this system has no conversion for code page " + std::to_string(number) + " (iconv has no " +
             IconvName(number) + ")";
    return false;
  }
  bool leads = false;
  for (int byte = 0; byte < 256; ++byte) {
    const uint8_t bytes[1] = {static_cast<uint8_t>(byte)};
    char32_t character = 0;
    const Decoded decoded = DecodeSequence(converter, bytes, 1, &character);
    (*single)[byte] = decoded == Decoded::Character    ? character
                      : decoded == Decoded::Incomplete ? kLeadByte
                                                       : kNoCharacter;
    leads = leads || decoded == Decoded::Incomplete;
  }
  pairs->clear();
  if (leads) {
    // Entries start as kNoCharacter, so a pair that fails to decode needs no step of its own.
    pairs->assign(65536, kNoCharacter);
    for (int lead = 0; lead < 256; ++lead) {
      if ((*single)[lead] != kLeadByte) continue;
      for (int trail = 0; trail < 256; ++trail) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
        char32_t character = 0;
        if (DecodeSequence(converter, bytes, 2, &character) == Decoded::Character) {
          (*pairs)[static_cast<size_t>(lead << 8 | trail)] = character;
        }
      }
    }
  }
  iconv_close(converter);
  return true;
}

std::optional<std::string> SystemEncode(int number, const std::string& utf8) {
  const iconv_t converter = iconv_open(IconvName(number).c_str(), "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // iconv wants a pointer to writable characters, hence the copy.
  std::string input = utf8;
  // Room for four bytes for each byte of input, and some for shift sequences. If it ran out, iconv
  // would fail and the result would be nothing, not a cut name.
  std::string output(utf8.size() * 4 + 16, '\0');
  char* in = input.data();
  size_t inLeft = input.size();
  char* out = output.data();
  size_t outLeft = output.size();
  // Without //TRANSLIT a character the code page lacks stops the conversion.
  const bool converted = iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) &&
                         iconv(converter, nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1);
  iconv_close(converter);
  if (!converted || inLeft != 0) return std::nullopt;
  output.resize(output.size() - outLeft);
  return output;
}
