#include "servers/AddressFile.h"

#include <cstdint>
#include <cstdlib>

#include "platform/Platform.h"

namespace {

bool IsSeparator(uint8_t byte) { return byte == ',' || byte == ' ' || byte == '\n'; }

// The asterisk to the question mark, the comma aside: digits, the full stop
// and the other characters an address text may hold.
bool IsTokenCharacter(uint8_t byte) { return byte >= 0x2A && byte <= 0x3F && byte != ','; }

// Walks size bytes and one step more for the end of the data, which ends
// the last token like a separator. Bytes that are neither separator nor
// token character are skipped. A token longer than the capacity stops the
// walk unprobed.
void ProbeAddressText(const uint8_t* data, uint32_t size, const ServerQueryArgs& args) {
  char token[kAddressTokenCapacity + 1] = {};
  uint32_t length = 0;
  for (uint32_t at = 0; at <= size; ++at) {
    if (at == size || IsSeparator(data[at])) {
      if (length == 0) continue;
      token[length] = '\0';
      ProbeServer(PlatformParseIPv4(token), args);
      length = 0;
    } else if (IsTokenCharacter(data[at])) {
      if (length == kAddressTokenCapacity) return;
      token[length++] = static_cast<char>(data[at]);
    }
  }
}

}  // namespace

void ProbeFileAddresses(const ServerQueryArgs& args) {
  PlatformFile file = PlatformOpenForRead(kAddressFileName);
  if (file == kNoFile) return;
  uint32_t size = 0;
  if (PlatformFileSize(file, &size) && size != 0) {
    // One byte more for a NUL, so that no read runs past the data; a file
    // too large for memory counts as absent.
    auto* data = size < UINT32_MAX ? static_cast<uint8_t*>(std::malloc(size + 1u)) : nullptr;
    if (data != nullptr && PlatformReadAll(file, data, size)) {
      data[size] = 0;
      ProbeAddressText(data, size, args);
    }
    std::free(data);
  }
  PlatformCloseFile(file);
}
