// The host simulator: plays the game executable around the module. It maps
// the host's address range at the real addresses, plants a jump at each host
// function address that leads to a recording fake, holds the host variables
// at their addresses and builds the host records the module walks.
//
// The addresses here are the simulator's own table, written from the host
// build's map independently of the module's bindings, so that a wrong
// address on either side shows up as a failing test.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

// Host functions, one row each in HostFunctionRows().
enum class HostFn : int {
  ModeTest,
  PlaySound,
  ShowMessage,
  OpenPanel,
  FirstPlayer,
  NextPlayer,
  ObjectById,
  StatusQuery,
  TextQuery,
  ItemClass,
  ItemSideAllowed,
  CanWield,
  Unwield,
  Wield,
  PlaceTrap,
  UseItem,
  EntityFeedback,
  PlayEntitySound,
  LoadWindow,
  WindowSetup,
  WindowControl,
  ControlFlagA,
  ControlFlagB,
  ControlMessage,
  EventControlId,
  WindowClose,
  WindowDestroy,
  AuxAction,
  AuxObjectCall,
  OpenDialog,
  DialogActive,
  DialogText,
  QueryServer,
  Connect,
  Count
};

inline constexpr int kHostFnCount = static_cast<int>(HostFn::Count);

struct HostFnRow {
  HostFn fn;
  const char* name;
  uint32_t address;
  int argumentCount;
};

const std::array<HostFnRow, kHostFnCount>& HostFunctionRows();
const HostFnRow& RowOf(HostFn fn);

// Host variables and fixed host addresses.
namespace Var {
inline constexpr uint32_t RecvfromSlot = 0x581354;
inline constexpr uint32_t OptionFlags = 0x98085A;
inline constexpr uint32_t LocalEntity = 0x97EBC0;
inline constexpr uint32_t LocalPlayerId = 0x85319C;
inline constexpr uint32_t LinkIndex = 0x69B7E8;
inline constexpr uint32_t LinkTable = 0x97EC60;
inline constexpr uint32_t InputBlockA = 0x6D8538;
inline constexpr uint32_t InputBlockB = 0x6D855D;
inline constexpr uint32_t InputBlockC = 0x6D8555;
inline constexpr uint32_t ConnectBlocked = 0x59C56C;
inline constexpr uint32_t RefusalText = 0x5BBAB4;
inline constexpr uint32_t AuxObject = 0x715E00;
}  // namespace Var

// The range the simulator maps: every host address the module touches.
inline constexpr uint32_t kHostRangeBegin = 0x401000;
inline constexpr uint32_t kHostRangeEnd = 0xB00000;

struct HostCall {
  HostFn fn;
  int argumentCount;
  std::array<uint32_t, 6> arguments;

  uint32_t Arg(int index) const { return arguments.at(static_cast<size_t>(index)); }
  std::vector<uint32_t> Args() const { return {arguments.begin(), arguments.begin() + argumentCount}; }
};

using HostHandler = std::function<uint32_t(const HostCall&)>;

// Record layouts the module reads (byte offsets).
namespace Layout {
inline constexpr uint32_t kEntityToObject = 48;      // object = entity + 48
inline constexpr uint32_t kEntityTag = 36;           // u32
inline constexpr uint32_t kEntityFirstItem = 504;    // pointer
inline constexpr uint32_t kEntityCharacter = 748;    // pointer
inline constexpr uint32_t kObjectByte = 4;           // u8 of the host object
inline constexpr uint32_t kCharacterState = 88;      // u8
inline constexpr uint32_t kCharacterWielded = 104;   // pointer
inline constexpr uint32_t kCharacterPlayer = 276;    // pointer
inline constexpr uint32_t kPlayerObjectId = 2060;    // u32
inline constexpr uint32_t kPlayerSide = 2251;        // u8
inline constexpr uint32_t kPlayerPairFirst = 3632;   // u32
inline constexpr uint32_t kPlayerPairSecond = 3636;  // u32
inline constexpr uint32_t kPlayerStatus = 3680;      // u8
inline constexpr uint32_t kPlayerName = 4704;        // UTF-16
inline constexpr uint32_t kItemType = 4;             // u8
inline constexpr uint32_t kItemKind = 10;            // u8
inline constexpr uint32_t kItemNext = 496;           // pointer
inline constexpr uint32_t kItemPrevious = 500;       // pointer
inline constexpr uint32_t kLinkSocket = 0;           // u32
inline constexpr uint32_t kLinkAddress = 4;          // 16 bytes
}  // namespace Layout

struct PlayerSpec {
  std::u16string name;
  uint32_t objectId = 0;
  uint8_t side = 0;
  uint8_t objectByte = 0;
  uint8_t status = 0;          // player record status bits
  uint8_t characterState = 0;  // 1 blocks rolls and traps
  uint32_t pair[2] = {0, 0};
  uint32_t entityTag = 0;
};

// One player as the host keeps it: entity (inside its host object),
// character record and player record, linked as the host links them.
struct SimPlayer {
  uint8_t* entity = nullptr;
  uint8_t* object = nullptr;
  uint8_t* character = nullptr;
  uint8_t* record = nullptr;
  uint32_t objectId = 0;
};

// Writes name and its NUL at the player record's name, as the host renames
// a player. The host's name storage holds 16 units (its names are at most
// 15 characters), and after a shorter name's NUL it keeps what an earlier,
// longer name left there: the units up to the 16th are left over here too,
// a mix of every kind (below 0x80, from 0x80 up, from 0x8000 up, a
// surrogate), so that nothing that reads them can pass for the name.
void SetPlayerName(uint8_t* record, const std::u16string& name);
inline constexpr uint32_t kNameStorageUnits = 16;

struct ItemSpec {
  uint32_t itemClass = 1;
  uint8_t type = 0;
  uint8_t kind = 0;
  bool sideAllowed = true;
  bool canWield = true;
};

// Called with true as a host function's fake is entered and with false as
// it returns, on the module's thread; null for none. Lets a measurement
// leave the simulator's own work out.
using HostCallBracket = void (*)(bool entering);
void SetHostCallBracket(HostCallBracket bracket);

class HostSimulator {
 public:
  // Maps the host range on first use, then brings the host to its start
  // state: memory zeroed, thunks planted, the platform's recvfrom in the
  // slot, no records, no calls logged, default behaviour for every function.
  static HostSimulator& Start();
  static HostSimulator& Get();

  // Address of the platform's own recvfrom, as the host's import table has it.
  static uint32_t PlatformRecvfromAddress();

  // Host functions.
  void Returns(HostFn fn, uint32_t value);
  void OnCall(HostFn fn, HostHandler handler);
  void SetModeResult(uint32_t mask, uint32_t value);  // HostModeTest(mask)
  void SetServer(bool server);                        // masks 1 and 516 nonzero, or only 516 for a client
  std::vector<HostCall> Calls() const;
  std::vector<HostCall> CallsTo(HostFn fn) const;
  void ClearCalls();

  // Host variables.
  template <typename T>
  T Read(uint32_t address) const {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), sizeof(T));
    return value;
  }
  template <typename T>
  void Write(uint32_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof(T));
  }
  void WriteBytes(uint32_t address, const void* data, size_t size);

  // Host records.
  SimPlayer AddPlayer(const PlayerSpec& spec);
  // The player leaves: out of the player walk, and its id names nothing.
  void RemovePlayer(const SimPlayer& player);
  // The server's own player: HostLocalEntity and HostLocalPlayerId name it.
  void SetLocalPlayer(const SimPlayer& player);
  // A host object that is no player's (an item on the ground, a door): its
  // id names it, the player walk does not. It is only as large as an object
  // header, so reading it as a player entity reads outside it.
  uint8_t* AddObject(uint32_t objectId, uint8_t objectByte = 0);
  uint8_t* AddItem(const SimPlayer& player, const ItemSpec& spec);  // appended to the inventory
  void SetWielded(const SimPlayer& player, uint8_t* item);
  uint8_t* AddLink(uint32_t index, uint32_t socket, const uint8_t (&address)[16]);
  uint8_t* NewRecord(size_t size);  // zero-filled host memory that lives until Start()
  const std::vector<SimPlayer>& Players() const { return players_; }

  // Called by the thunks.
  uint32_t Dispatch(int row, const std::array<uint32_t, 6>& arguments);

 private:
  HostSimulator() = default;
  void Reset();
  void InstallDefaultHandlers();
  uint32_t DefaultModeTest(const HostCall& call) const;
  const ItemSpec* FindItem(uint32_t item) const;
  const SimPlayer* FindPlayerByEntity(uint32_t entity) const;

  mutable std::mutex mutex_;
  std::vector<HostCall> calls_;
  std::array<HostHandler, kHostFnCount> handlers_;
  std::map<uint32_t, uint32_t> modeResults_;
  std::vector<std::unique_ptr<uint8_t[]>> records_;
  std::vector<SimPlayer> players_;
  std::map<uint32_t, uint8_t*> objects_;  // objects that are no player's, by id
  std::map<uint32_t, ItemSpec> items_;
};

// Platform side of the simulator (one file per platform).
void MapHostRange();  // aborts when the range cannot be had
uint32_t LookUpPlatformRecvfrom();
void MakeHostCodeExecutable();  // after planting thunks, where needed

}  // namespace hostsim
