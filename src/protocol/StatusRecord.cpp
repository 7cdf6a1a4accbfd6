#include "protocol/StatusRecord.h"

#include "host/HostBindings.h"

namespace {

// Host status variables of the supported build.
namespace StatusSource {
inline constexpr HostAddress ServerName = 0x62F051;  // text
inline constexpr HostAddress Word16 = 0x62F0B6;      // u16
inline constexpr HostAddress MapName = 0x62F048;     // text
inline constexpr HostAddress Byte34 = 0x62F138;      // u8
inline constexpr HostAddress Byte35 = 0x62FA04;      // u8, reported plus 1
inline constexpr HostAddress Byte36 = 0x62F134;      // u8, also at 45
inline constexpr HostAddress Byte38 = 0x5D5331;      // u8
inline constexpr HostAddress Word40 = 0x62F139;      // u16, odd address
inline constexpr HostAddress Word42 = 0x62F13B;      // u16, odd address
inline constexpr HostAddress Byte44 = 0x62F136;      // u8
inline constexpr HostAddress Word52 = 0x59D688;      // u16
inline constexpr HostAddress Word54 = 0x59D684;      // u16
inline constexpr HostAddress Word56 = 0x62F112;      // u16
inline constexpr HostAddress Word58 = 0x62F116;      // u16
inline constexpr HostAddress Byte60 = 0x62F0BA;      // u8
inline constexpr HostAddress Word62 = 0x62F07E;      // u16
}  // namespace StatusSource

inline constexpr uint32_t kTextField = 16;
inline constexpr uint32_t kStatusConstant = 65540;

// Copies a host text with its NUL into a 16-byte field; a longer host text
// is cut to 15 characters and the NUL.
void CopyHostText(uint8_t* field, HostAddress text) {
  for (uint32_t i = 0; i < kTextField; ++i) {
    uint8_t byte = i + 1 < kTextField ? ReadHost<uint8_t>(text + i) : 0;
    field[i] = byte;
    if (byte == 0) return;
  }
}

template <typename T>
void CopyHostValue(uint8_t* record, uint32_t offset, HostAddress source) {
  SetFieldAt<T>(record, offset, ReadHost<T>(source));
}

}  // namespace

void BuildStatusRecord(uint8_t* record) {
  namespace S = StatusSource;
  CopyHostText(record + 0, S::ServerName);
  CopyHostValue<uint16_t>(record, 16, S::Word16);
  CopyHostText(record + 18, S::MapName);
  CopyHostValue<uint8_t>(record, 34, S::Byte34);
  SetFieldAt<uint8_t>(record, 35, static_cast<uint8_t>(ReadHost<uint8_t>(S::Byte35) + 1));
  CopyHostValue<uint8_t>(record, 36, S::Byte36);
  SetFieldAt<uint8_t>(record, 37, HostStatusQuery(2));
  CopyHostValue<uint8_t>(record, 38, S::Byte38);
  CopyHostValue<uint16_t>(record, 40, S::Word40);
  CopyHostValue<uint16_t>(record, 42, S::Word42);
  CopyHostValue<uint8_t>(record, 44, S::Byte44);
  CopyHostValue<uint8_t>(record, 45, S::Byte36);
  SetFieldAt<uint32_t>(record, 48, kStatusConstant);
  CopyHostValue<uint16_t>(record, 52, S::Word52);
  CopyHostValue<uint16_t>(record, 54, S::Word54);
  CopyHostValue<uint16_t>(record, 56, S::Word56);
  CopyHostValue<uint16_t>(record, 58, S::Word58);
  CopyHostValue<uint8_t>(record, 60, S::Byte60);
  CopyHostValue<uint16_t>(record, 62, S::Word62);
}
