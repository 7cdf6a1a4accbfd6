#include "module/NoticeEntry.h"

#include <cstring>

#include "actions/Traps.h"
#include "host/HostBindings.h"
#include "input/InputNotices.h"
#include "servers/AddressDialog.h"
#include "servers/ServerSearch.h"

uint8_t LastStatusRecord[kStatusRecordSize] = {};

namespace {

inline constexpr uint32_t kFirstNotice = 257;
inline constexpr uint32_t kNoticeSpan = 163;  // codes 257 to 420

int32_t ClearLocalEntity() {
  WriteHost<uint32_t>(HostVariable::LocalEntity, 0);
  return 0;
}

// 0 when the host status is as the previous notice 261 saw it; otherwise
// 64 - 4k for the first differing 32-bit word k, and the new record is kept.
int32_t TestStatusChange() {
  uint8_t fresh[kStatusRecordSize] = {};
  BuildStatusRecord(fresh);
  for (uint32_t word = 0; word < kStatusRecordSize / 4; ++word) {
    if (FieldAt<uint32_t>(fresh, word * 4) != FieldAt<uint32_t>(LastStatusRecord, word * 4)) {
      std::memcpy(LastStatusRecord, fresh, kStatusRecordSize);
      return static_cast<int32_t>(kStatusRecordSize - 4 * word);
    }
  }
  return 0;
}

int32_t ReportServerMode() { return static_cast<int32_t>(HostModeTest(1)); }

int32_t HandleItemUseNotice(uint32_t record) {
  if (record != 0) HandleItemUse(static_cast<const uint8_t*>(HostPointer(record)));
  return 0;
}

int32_t DispatchNotice(uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
  const auto unhandled = static_cast<int32_t>(code - kFirstNotice);
  if (code - kFirstNotice > kNoticeSpan) return unhandled;
  switch (code) {
    case 257:
      return ClearLocalEntity();
    case 258:
      return 1;
    case 259:
      return 2;
    case 260:  // server search; the record a points to is the host's
      return SearchExtraServers(a);
    case 261:
      return TestStatusChange();
    case 263:
    case 264:
      return ReportServerMode();
    case 265:
      return HandleMouseNotice(b, c);
    case 417:
      return HandleKeyNotice(a);
    case 418:
      return OpenAddressDialog();
    case 420:  // item use; a points to the entity and item pair
      return HandleItemUseNotice(a);
    default:
      return unhandled;
  }
}

}  // namespace

// Nothing here can throw: the module is built without exceptions.
extern "C" int32_t KORVANE_CDECL OnLibraryNotice(uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
  return DispatchNotice(code, a, b, c);
}
