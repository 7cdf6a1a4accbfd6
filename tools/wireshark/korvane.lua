-- Wireshark dissector for Korvane's extension protocol.
--
-- Extension packets are UDP datagrams that begin with the bytes 3A F1 (the
-- little-endian magic 0xF13A), on the game's own ports, side by side with
-- the game's traffic. The dissector is registered as a heuristic UDP
-- dissector on that magic, and for "Decode As" on UDP ports.
--
-- Little-endian throughout; no length fields: strings end at their NUL and a
-- datagram at its UDP length. Names are in the server's OEM code page (the
-- "Name code page" preference), message texts one byte a character
-- (ISO 8859-1).
--
-- Address validation: a request that proves its source ends with a proof
-- trailer of 16 bytes (the magic "KVC1", an 8-byte cookie, a 4-byte nonce);
-- a zero cookie asks for a Challenge (type 10), which carries the cookie
-- for the source and the request's nonce; a reply to a request with a
-- trailer ends with the echo, "KVC1" and the request's nonce. The filter
-- korvane.nonce == xx:xx:xx:xx shows one exchange from request to reply;
-- each reply and Challenge links to its request (korvane.response_to, with
-- the time between, korvane.time) and each request to its answers
-- (korvane.response_in), matched by the nonce between the same two
-- addresses and ports. A request's answers are known once the capture has
-- been read to them: in tshark, read twice with -2.
-- docs/protocol.md describes the wire format in full.
--
-- Install: copy this file into Wireshark's personal Lua plugins folder
-- (Linux and macOS: ~/.local/lib/wireshark/plugins/, Windows:
-- %APPDATA%\Wireshark\plugins\), or load it for one run with
-- tshark -X lua_script:korvane.lua.

local korvane = Proto("korvane", "Korvane extension protocol")

local MAGIC = 0xF13A

local HEADER_SIZE = 4
local REQUEST_HEADER_SIZE = 8
local ROLL_REQUEST_SIZE = 9
local ROLL_DONE_SIZE = 4
local TRAP_REQUEST_SIZE = 8
local PLAYER_FOUND_SIZE = 22
local STATUS_RECORD_SIZE = 64
local STATUS_REPLY_HEADER_SIZE = 72
local ROSTER_ENTRY_SIZE = 18
local NAME_FIELD_SIZE = 16 -- 15 characters and the NUL
local CHALLENGE_SIZE = 16
local PROOF_MAGIC = "KVC1" -- 4B 56 43 31
local PROOF_TRAILER_SIZE = 16 -- the magic, an 8-byte cookie, a 4-byte nonce
local COOKIE_SIZE = 8
local NONCE_SIZE = 4
local ECHO_SIZE = 8 -- the magic and the nonce
local TEXT_FIELD_SIZE = 60 -- 59 characters shown and the NUL

local TYPE = {
  RollRequest = 0,
  Unused = 1,
  RollDone = 2,
  StatusQuery = 3,
  FindPlayer = 4,
  ShowTextIfEnabled = 5,
  PlayerFound = 6,
  ShowText = 7,
  TextForPlayer = 8,
  TrapRequest = 9,
  Challenge = 10,
}

local type_names = {}
for name, value in pairs(TYPE) do type_names[value] = name end

-- Character sets ----------------------------------------------------------

-- Strings are decoded here rather than by TvbRange:string(), which in some
-- Wireshark versions cuts a decoded string to the byte length of its range.

local CHARSET_CP437 = 1
local CHARSET_LATIN1 = 2

-- The upper half of code page 437 (bytes 0x80 to 0xFF) as code points.
local cp437_high = {
  0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, -- 0x80
  0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
  0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, -- 0x90
  0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
  0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, -- 0xA0
  0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
  0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, -- 0xB0
  0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
  0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, -- 0xC0
  0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
  0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, -- 0xD0
  0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
  0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, -- 0xE0
  0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
  0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, -- 0xF0
  0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
}

local function utf8_char(code)
  if code < 0x80 then return string.char(code) end
  if code < 0x800 then
    return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
  end
  return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40,
    0x80 + code % 0x40)
end

-- The `length` bytes at offset, one byte a character, as UTF-8.
local function decode(tvb, offset, length, charset)
  local characters = {}
  for i = 0, length - 1 do
    local byte = tvb(offset + i, 1):uint()
    if byte >= 0x80 and charset == CHARSET_CP437 then byte = cp437_high[byte - 0x7F] end
    characters[#characters + 1] = utf8_char(byte)
  end
  return table.concat(characters)
end

-- Preferences -------------------------------------------------------------

local name_charsets = {
  {"cp437", "OEM code page 437", CHARSET_CP437},
  {"latin1", "ISO 8859-1", CHARSET_LATIN1},
}
korvane.prefs.name_charset = Pref.enum("Name code page", CHARSET_CP437,
  "The OEM code page of the server machine, in which player names travel",
  name_charsets, false)

-- Fields ------------------------------------------------------------------

local off_on = {[0] = "off", [1] = "on"}

local f = {
  magic = ProtoField.uint16("korvane.magic", "Magic", base.HEX),
  type = ProtoField.uint16("korvane.type", "Type", base.DEC, type_names),
  message = ProtoField.string("korvane.message", "Message"),
  playerId = ProtoField.uint32("korvane.playerId", "playerId", base.DEC),

  rollFlags = ProtoField.uint8("korvane.rollFlags", "rollFlags", base.HEX),
  rollDirection = ProtoField.uint8("korvane.rollFlags.direction", "Direction", base.DEC,
    {[0] = "backward", [1] = "forward"}, 0x01),
  rollFromKey = ProtoField.uint8("korvane.rollFlags.fromKey", "From key", base.DEC,
    {[0] = "mouse wheel", [1] = "roll key"}, 0x10),
  -- The bits besides 0x01 and 0x10, which are 0 in every request.
  rollReserved = ProtoField.uint8("korvane.rollFlags.reserved", "Other bits", base.HEX),

  optionWord = ProtoField.uint32("korvane.optionWord", "optionWord", base.HEX),
  AUTO_SHIELD = ProtoField.uint32("korvane.optionWord.AUTO_SHIELD", "AUTO_SHIELD",
    base.DEC, off_on, 0x02),
  GREAT_SWORD_BLOKING_WALK = ProtoField.uint32("korvane.optionWord.GREAT_SWORD_BLOKING_WALK",
    "GREAT_SWORD_BLOKING_WALK", base.DEC, off_on, 0x04),
  MOUSE_KEYBOARD_ROLL = ProtoField.uint32("korvane.optionWord.MOUSE_KEYBOARD_ROLL",
    "MOUSE_KEYBOARD_ROLL", base.DEC, off_on, 0x08),
  BERSERKER_SHIED_BLOCK = ProtoField.uint32("korvane.optionWord.BERSERKER_SHIED_BLOCK",
    "BERSERKER_SHIED_BLOCK", base.DEC, off_on, 0x10),
  EXTENSION_MESSAGES = ProtoField.uint32("korvane.optionWord.EXTENSION_MESSAGES",
    "EXTENSION_MESSAGES", base.DEC, off_on, 0x20),

  status = ProtoField.bytes("korvane.status", "Status record"),
  reserved = ProtoField.bytes("korvane.status.reserved", "Reserved"),

  roster = ProtoField.uint32("korvane.roster.count", "Players"),
  entry = ProtoField.bytes("korvane.roster.entry", "Roster entry"),
  side = ProtoField.uint8("korvane.side", "side", base.DEC),
  objectByte = ProtoField.uint8("korvane.objectByte", "objectByte", base.HEX),
  name = ProtoField.string("korvane.name", "name"),
  text = ProtoField.string("korvane.text", "text"),
  foundText = ProtoField.string("korvane.playerFound.text", "text",
    base.ASCII, "The server's host text, not the player's name"),

  proof = ProtoField.bytes("korvane.proof", "Proof trailer"),
  echo = ProtoField.bytes("korvane.echo", "Echo"),
  proofMagic = ProtoField.string("korvane.proof.magic", "Magic"),
  cookie = ProtoField.bytes("korvane.cookie", "Cookie"),
  cookieState = ProtoField.string("korvane.cookie.state", "Cookie state"),
  nonce = ProtoField.bytes("korvane.nonce", "Nonce"),

  responseIn = ProtoField.framenum("korvane.response_in", "Response in", base.NONE, frametype.RESPONSE, nil,
    "An answer to this request: a reply or a Challenge with its nonce"),
  responseTo = ProtoField.framenum("korvane.response_to", "Request in", base.NONE, frametype.REQUEST, nil,
    "The request this answers, by its nonce"),
  time = ProtoField.relative_time("korvane.time", "Time since request", "From the request to this answer"),

  ignored = ProtoField.bytes("korvane.ignored", "Ignored bytes"),
  payload = ProtoField.bytes("korvane.payload", "Payload"),
}

-- The status record: every value is the host's, copied unchanged; the
-- fields are named by their offset in the record.
local status_layout = {
  {0, "text", "text0"},
  {16, 2, "word16"},
  {18, "text", "text18"},
  {34, 1, "byte34"},
  {35, 1, "byte35"},
  {36, 1, "byte36"},
  {37, 1, "byte37"},
  {38, 1, "byte38"},
  {39, "reserved", 1},
  {40, 2, "word40"},
  {42, 2, "word42"},
  {44, 1, "byte44"},
  {45, 1, "byte45"},
  {46, "reserved", 2},
  {48, 4, "dword48"},
  {52, 2, "word52"},
  {54, 2, "word54"},
  {56, 2, "word56"},
  {58, 2, "word58"},
  {60, 1, "byte60"},
  {61, "reserved", 1},
  {62, 2, "word62"},
}

local status_fields = {}
for _, row in ipairs(status_layout) do
  local offset, width, key = row[1], row[2], row[3]
  if width == "text" then
    status_fields[key] = ProtoField.string("korvane.status." .. key, "Text at " .. offset)
  elseif width == 1 then
    status_fields[key] = ProtoField.uint8("korvane.status." .. key, "u8 at " .. offset, base.DEC)
  elseif width == 2 then
    status_fields[key] = ProtoField.uint16("korvane.status." .. key, "u16 at " .. offset, base.DEC)
  elseif width == 4 then
    status_fields[key] = ProtoField.uint32("korvane.status." .. key, "u32 at " .. offset, base.DEC)
  end
end

local all_fields = {}
for _, field in pairs(f) do all_fields[#all_fields + 1] = field end
for _, field in pairs(status_fields) do all_fields[#all_fields + 1] = field end
korvane.fields = all_fields

local e = {
  truncated = ProtoExpert.new("korvane.truncated", "Truncated message",
    expert.group.MALFORMED, expert.severity.ERROR),
  unterminated = ProtoExpert.new("korvane.unterminated", "String without its NUL",
    expert.group.MALFORMED, expert.severity.WARN),
  nameTooLong = ProtoExpert.new("korvane.nameTooLong", "Name longer than 15 characters",
    expert.group.PROTOCOL, expert.severity.WARN),
  textTooLong = ProtoExpert.new("korvane.textTooLong", "Text longer than 59 characters",
    expert.group.PROTOCOL, expert.severity.NOTE),
  trailing = ProtoExpert.new("korvane.trailing", "Bytes after the message",
    expert.group.PROTOCOL, expert.severity.NOTE),
  rollReserved = ProtoExpert.new("korvane.rollFlags.reservedSet", "rollFlags bits other than 0x01 and 0x10",
    expert.group.PROTOCOL, expert.severity.WARN),
  unusedType = ProtoExpert.new("korvane.unusedType", "Type 1, which nobody sends",
    expert.group.PROTOCOL, expert.severity.WARN),
  unknownType = ProtoExpert.new("korvane.unknownType", "Unknown message type",
    expert.group.PROTOCOL, expert.severity.WARN),
  cutShort = ProtoExpert.new("korvane.cutShort", "Capture holds only part of the datagram",
    expert.group.UNDECODED, expert.severity.WARN),
  shortTrailer = ProtoExpert.new("korvane.proof.short", "Proof trailer cut short",
    expert.group.MALFORMED, expert.severity.WARN),
  otherMagic = ProtoExpert.new("korvane.proof.otherMagic", "Proof trailer with another magic",
    expert.group.PROTOCOL, expert.severity.WARN),
  rosterName = ProtoExpert.new("korvane.roster.unterminated", "Roster name without its NUL",
    expert.group.MALFORMED, expert.severity.WARN),
}
korvane.experts = {e.truncated, e.unterminated, e.nameTooLong, e.textTooLong, e.trailing,
  e.rollReserved, e.unusedType, e.unknownType, e.cutShort, e.shortTrailer, e.otherMagic, e.rosterName}

-- Helpers -----------------------------------------------------------------

-- One datagram being dissected: its bytes, its UDP length and the captured
-- part of it, which bounds every read.
local function new_packet(tvb, pinfo, root)
  return {tvb = tvb, pinfo = pinfo, root = root,
    size = tvb:reported_len(), captured = tvb:len(), info = ""}
end

local function set_info(p, text)
  p.info = text
  p.pinfo.cols.info:set(text)
end

-- A message that needs `needed` bytes: flags a shorter datagram and gives
-- false.
local function require_size(p, needed, what)
  if p.size >= needed then return true end
  p.root:add_proto_expert_info(e.truncated, string.format(
    "Truncated %s: %d bytes needed, the datagram has %d", what, needed, p.size))
  set_info(p, string.format("%s (truncated, %d of %d bytes)", what, p.size, needed))
  return false
end

-- Shows the bytes from offset to the datagram's end, if any, as ignored; a
-- message of fixed size flags them.
local function add_ignored(p, offset, flag)
  if offset >= p.captured then return end
  local item = p.root:add(f.ignored, p.tvb(offset, p.captured - offset))
  if flag then
    local count = p.size - offset
    item:add_proto_expert_info(e.trailing, string.format(
      "%d byte%s after the message, ignored", count, count == 1 and "" or "s"))
  end
end

-- Where the NUL-terminated string at offset ends: its length without the
-- NUL, and whether the NUL is inside the datagram.
local function find_nul(p, offset)
  for i = offset, p.captured - 1 do
    if p.tvb(i, 1):uint() == 0 then return i - offset, true end
  end
  return p.captured - offset, false
end

local function name_charset()
  return korvane.prefs.name_charset
end

-- Adds the NUL-terminated string at offset, which runs to its NUL or, without
-- one, to the datagram's end. Gives the string, its length without the NUL
-- and whether the NUL was there. An empty range (nothing left of the
-- datagram) gives an empty string.
local function add_string(p, field, offset, charset)
  if offset >= p.captured then
    return "", 0, false
  end
  local length, terminated = find_nul(p, offset)
  local value = decode(p.tvb, offset, length, charset)
  local covered = terminated and length + 1 or length
  local item = p.root:add(field, p.tvb(offset, covered), value)
  if not terminated then
    item:add_proto_expert_info(e.unterminated,
      "String runs to the end of the datagram without its NUL")
  end
  return value, length, terminated, item
end

local function add_name(p, offset)
  local value, length, terminated, item = add_string(p, f.name, offset, name_charset())
  if item ~= nil and length >= NAME_FIELD_SIZE then
    item:add_proto_expert_info(e.nameTooLong, string.format(
      "Name of %d characters: names have at most 15, no player matches it", length))
  end
  return value, length, terminated
end

local function add_text(p, offset)
  local value, length, terminated, item = add_string(p, f.text, offset, CHARSET_LATIN1)
  if item ~= nil and length >= TEXT_FIELD_SIZE then
    item:add_proto_expert_info(e.textTooLong, string.format(
      "Text of %d characters: only the first 59 are shown", length))
  end
  return value, length, terminated
end

-- A string in a fixed field of `width` bytes: it ends at its NUL, or fills
-- the field; the bytes after the NUL carry nothing. Gives the string,
-- whether its NUL was there, and its item.
local function add_fixed_string(tree, tvb, field, offset, width, charset)
  local length = width
  for i = 0, width - 1 do
    if tvb(offset + i, 1):uint() == 0 then
      length = i
      break
    end
  end
  local value = decode(tvb, offset, length, charset)
  local item = tree:add(field, tvb(offset, length < width and length + 1 or width), value)
  return value, length < width, item
end

-- Requests and their answers ---------------------------------------------

-- Learned on the first pass through the capture: the latest request of
-- each pair of addresses and ports with each nonce, and for each frame the
-- frames it links to.
local requests_seen = {}
local request_of = {}    -- answer's frame number: {frame, seconds}
local responses_of = {}  -- request's frame number: list of answers' frame numbers

function korvane.init()
  requests_seen = {}
  request_of = {}
  responses_of = {}
end

local function exchange_key(from, from_port, to, to_port, nonce)
  return string.format("%s:%d>%s:%d/%s", tostring(from), from_port, tostring(to), to_port, nonce)
end

local function note_request(p, nonce)
  local pinfo = p.pinfo
  if pinfo.visited then return end
  requests_seen[exchange_key(pinfo.src, pinfo.src_port, pinfo.dst, pinfo.dst_port, nonce)] =
    {frame = pinfo.number, time = pinfo.abs_ts}
end

-- An answer goes back the way its request came.
local function note_answer(p, nonce)
  local pinfo = p.pinfo
  if pinfo.visited then return end
  local request = requests_seen[exchange_key(pinfo.dst, pinfo.dst_port, pinfo.src, pinfo.src_port, nonce)]
  if request == nil or request.frame >= pinfo.number then return end
  -- Microseconds, which is what a capture's times carry: the times are
  -- seconds since 1970 in a double, too coarse for nanoseconds.
  local microseconds = math.floor((pinfo.abs_ts - request.time) * 1e6 + 0.5)
  request_of[pinfo.number] = {frame = request.frame, microseconds = microseconds}
  local answers = responses_of[request.frame] or {}
  answers[#answers + 1] = pinfo.number
  responses_of[request.frame] = answers
end

local function add_links(p)
  local number = p.pinfo.number
  for _, answer in ipairs(responses_of[number] or {}) do
    p.root:add(f.responseIn, answer):set_generated()
  end
  local request = request_of[number]
  if request ~= nil then
    p.root:add(f.responseTo, request.frame):set_generated()
    local seconds = math.floor(request.microseconds / 1000000)
    local time = NSTime.new(seconds, (request.microseconds - seconds * 1000000) * 1000)
    p.root:add(f.time, time):set_generated()
  end
end

-- Address validation ----------------------------------------------------

local function hex(p, offset, length)
  local digits = {}
  for i = 0, length - 1 do digits[#digits + 1] = string.format("%02x", p.tvb(offset + i, 1):uint()) end
  return table.concat(digits)
end

local function has_proof_magic(p, offset)
  return offset >= 0 and offset + #PROOF_MAGIC <= p.captured
    and p.tvb(offset, #PROOF_MAGIC):raw() == PROOF_MAGIC
end

-- The offset of the first NUL in [from, limit), or nil.
local function nul_before(p, from, limit)
  for i = from, limit - 1 do
    if p.tvb(i, 1):uint() == 0 then return i end
  end
  return nil
end

-- A StatusQuery is a reply by its length: 72 + 18 n bytes, n at least 1, or
-- 8 bytes more when it ends with the echo. Every other length is a request.
local function is_status_reply(size)
  return size >= STATUS_REPLY_HEADER_SIZE + ROSTER_ENTRY_SIZE
    and (size - STATUS_REPLY_HEADER_SIZE) % ROSTER_ENTRY_SIZE == 0
end

local function is_echoed_status_reply(p)
  return is_status_reply(p.size - ECHO_SIZE) and has_proof_magic(p, p.size - ECHO_SIZE)
end

-- Where the own fields of a request that may carry a trailer end, when they
-- end before `limit`: after the header of a StatusQuery, rollFlags of a
-- RollRequest, playerId of a TrapRequest, the name's NUL of a FindPlayer,
-- the text's NUL of a TextForPlayer. Nil for every other message.
local function request_fields_end(p, message_type, limit)
  if message_type == TYPE.StatusQuery then
    if is_status_reply(p.size) or is_echoed_status_reply(p) then return nil end
    return HEADER_SIZE
  elseif message_type == TYPE.RollRequest then
    return ROLL_REQUEST_SIZE
  elseif message_type == TYPE.TrapRequest then
    return TRAP_REQUEST_SIZE
  elseif message_type == TYPE.FindPlayer then
    local nul = nul_before(p, HEADER_SIZE, limit)
    return nul and nul + 1
  elseif message_type == TYPE.TextForPlayer then
    local name_nul = nul_before(p, HEADER_SIZE, limit)
    if name_nul == nil then return nil end
    local text_nul = nul_before(p, name_nul + 1, limit)
    return text_nul and text_nul + 1
  end
  return nil
end

-- A request takes part when it is at least its own fields and 16 bytes long
-- and its last 16 bytes begin with the magic: gives the trailer's offset.
-- A reply to such a request ends with the echo: gives the echo's offset.
local function find_proof(p, message_type)
  local trailer = p.size - PROOF_TRAILER_SIZE
  local fields_end = request_fields_end(p, message_type, trailer)
  if fields_end ~= nil and fields_end <= trailer and has_proof_magic(p, trailer) then
    return trailer, nil
  end
  local echo = p.size - ECHO_SIZE
  if message_type == TYPE.RollDone and echo >= ROLL_DONE_SIZE and has_proof_magic(p, echo)
    or message_type == TYPE.PlayerFound and echo >= PLAYER_FOUND_SIZE and has_proof_magic(p, echo)
    or message_type == TYPE.StatusQuery and is_echoed_status_reply(p) then
    return nil, echo
  end
  return nil, nil
end

local function add_proof_trailer(p, at)
  local tvb = p.tvb
  local trailer = p.root:add(f.proof, tvb(at, PROOF_TRAILER_SIZE))
  trailer:add(f.proofMagic, tvb(at, #PROOF_MAGIC))
  local cookie_at = at + #PROOF_MAGIC
  local nonce_at = cookie_at + COOKIE_SIZE
  trailer:add(f.cookie, tvb(cookie_at, COOKIE_SIZE))
  local cookie = hex(p, cookie_at, COOKIE_SIZE)
  local zero = cookie == string.rep("0", 2 * COOKIE_SIZE)
  trailer:add(f.cookieState, zero and "zero: asks for a challenge"
    or "set: the server checks it against its key"):set_generated()
  trailer:add(f.nonce, tvb(nonce_at, NONCE_SIZE))
  local nonce = hex(p, nonce_at, NONCE_SIZE)
  note_request(p, nonce)
  trailer:set_text(string.format("Proof trailer: nonce %s, %s", nonce,
    zero and "zero cookie" or "cookie " .. cookie))
  set_info(p, string.format("%s; proof nonce=%s %s", p.info, nonce,
    zero and "zero cookie" or "cookie=" .. cookie))
end

local function add_echo(p, at)
  local tvb = p.tvb
  local echo = p.root:add(f.echo, tvb(at, ECHO_SIZE))
  echo:add(f.proofMagic, tvb(at, #PROOF_MAGIC))
  echo:add(f.nonce, tvb(at + #PROOF_MAGIC, NONCE_SIZE))
  local nonce = hex(p, at + #PROOF_MAGIC, NONCE_SIZE)
  note_answer(p, nonce)
  echo:set_text("Echo: nonce " .. nonce)
  set_info(p, string.format("%s; echo nonce=%s", p.info, nonce))
end

-- The bytes after a request's own fields begin with the trailer's magic but
-- are fewer than a trailer: the server takes the request as one without.
local function flag_short_trailer(p, message_type)
  local fields_end = request_fields_end(p, message_type, p.size)
  if fields_end == nil or p.size - fields_end >= PROOF_TRAILER_SIZE then return end
  if not has_proof_magic(p, fields_end) then return end
  p.root:add_proto_expert_info(e.shortTrailer, string.format(
    "Proof trailer cut short: %d of %d bytes, the request counts as one without a trailer",
    p.size - fields_end, PROOF_TRAILER_SIZE))
end

-- The 16 bytes after a request's own fields, where a trailer goes, begin
-- with another magic: the server takes the request as one without.
local function flag_other_magic(p, message_type)
  local trailer = p.size - PROOF_TRAILER_SIZE
  if trailer < HEADER_SIZE then return end
  local fields_end = request_fields_end(p, message_type, trailer)
  if fields_end ~= trailer or has_proof_magic(p, trailer) then return end
  p.root:add_proto_expert_info(e.otherMagic, string.format(
    "16 bytes after the request where a proof trailer goes, beginning with %s instead of 4b564331 (KVC1): "
      .. "the request counts as one without a trailer", hex(p, trailer, #PROOF_MAGIC)))
end

-- Messages ----------------------------------------------------------------

local function roll_flags_text(flags)
  local direction = flags % 2 == 1 and "forward" or "backward"
  local source = math.floor(flags / 16) % 2 == 1 and "roll key" or "mouse wheel"
  return direction .. ", " .. source
end

local function dissect_roll_request(p)
  if not require_size(p, ROLL_REQUEST_SIZE, "RollRequest") then return end
  local tvb = p.tvb
  p.root:add_le(f.playerId, tvb(4, 4))
  local flags = tvb(8, 1):uint()
  local item = p.root:add(f.rollFlags, tvb(8, 1))
  item:add(f.rollDirection, tvb(8, 1))
  item:add(f.rollFromKey, tvb(8, 1))
  local other = flags - flags % 2 - (math.floor(flags / 16) % 2) * 16
  item:add(f.rollReserved, tvb(8, 1), other)
  if other ~= 0 then
    item:add_proto_expert_info(e.rollReserved, string.format(
      "rollFlags 0x%02x: bits other than 0x01 and 0x10 are set", flags))
  end
  add_ignored(p, ROLL_REQUEST_SIZE, true)
  set_info(p, string.format("RollRequest playerId=%d %s", tvb(4, 4):le_uint(), roll_flags_text(flags)))
end

local function dissect_trap_request(p)
  if not require_size(p, TRAP_REQUEST_SIZE, "TrapRequest") then return end
  p.root:add_le(f.playerId, p.tvb(4, 4))
  add_ignored(p, TRAP_REQUEST_SIZE, true)
  set_info(p, string.format("TrapRequest playerId=%d", p.tvb(4, 4):le_uint()))
end

local function dissect_roll_done(p)
  add_ignored(p, ROLL_DONE_SIZE, true)
  set_info(p, "RollDone")
end

local function add_status_record(p, offset)
  local tvb = p.tvb
  local record = p.root:add(f.status, tvb(offset, STATUS_RECORD_SIZE))
  for _, row in ipairs(status_layout) do
    local at, width, key = offset + row[1], row[2], row[3]
    if width == "text" then
      add_fixed_string(record, tvb, status_fields[key], at, NAME_FIELD_SIZE, CHARSET_LATIN1)
    elseif width == "reserved" then
      record:add(f.reserved, tvb(at, key))
    else
      record:add_le(status_fields[key], tvb(at, width))
    end
  end
end

local function add_roster_entry(p, offset, index)
  local tvb = p.tvb
  local entry = p.root:add(f.entry, tvb(offset, ROSTER_ENTRY_SIZE))
  entry:add(f.side, tvb(offset, 1))
  entry:add(f.objectByte, tvb(offset + 1, 1))
  local name, terminated, item = add_fixed_string(entry, tvb, f.name, offset + 2, NAME_FIELD_SIZE,
    name_charset())
  if not terminated then
    -- The server ends every name inside its field; a reader that looks
    -- for the NUL runs into the next entry.
    item:add_proto_expert_info(e.rosterName, string.format(
      "Name of player %d fills its 16 bytes without a NUL: the answer is malformed", index))
  end
  entry:set_text(string.format("Player %d: %s, side %d", index, name, tvb(offset, 1):uint()))
end

local function dissect_status_query(p)
  if p.proof or not is_status_reply(p.size) then
    add_ignored(p, HEADER_SIZE, false)
    set_info(p, "StatusQuery request")
    return
  end
  local tvb = p.tvb
  local players = (p.size - STATUS_REPLY_HEADER_SIZE) / ROSTER_ENTRY_SIZE
  local options = p.root:add_le(f.optionWord, tvb(4, 4))
  for _, bit in ipairs({"AUTO_SHIELD", "GREAT_SWORD_BLOKING_WALK", "MOUSE_KEYBOARD_ROLL",
                        "BERSERKER_SHIED_BLOCK", "EXTENSION_MESSAGES"}) do
    options:add_le(f[bit], tvb(4, 4))
  end
  add_status_record(p, 8)
  p.root:add(f.roster, players):set_generated()
  for i = 1, players do
    add_roster_entry(p, STATUS_REPLY_HEADER_SIZE + (i - 1) * ROSTER_ENTRY_SIZE, i)
  end
  set_info(p, string.format("StatusQuery reply: %d player%s", players, players == 1 and "" or "s"))
end

local function dissect_find_player(p)
  if not require_size(p, HEADER_SIZE + 1, "FindPlayer") then return end
  local name, length, terminated = add_name(p, HEADER_SIZE)
  if terminated then add_ignored(p, HEADER_SIZE + length + 1, false) end
  set_info(p, string.format("FindPlayer \"%s\"", name))
end

local function dissect_show_text(p, message)
  if not require_size(p, HEADER_SIZE + 1, message) then return end
  local text, length, terminated = add_text(p, HEADER_SIZE)
  if terminated then add_ignored(p, HEADER_SIZE + length + 1, false) end
  set_info(p, string.format("%s \"%s\"", message, text))
end

local function dissect_player_found(p)
  if not require_size(p, PLAYER_FOUND_SIZE, "PlayerFound") then return end
  local tvb = p.tvb
  p.root:add(f.side, tvb(4, 1))
  p.root:add(f.objectByte, tvb(5, 1))
  local text = add_fixed_string(p.root, tvb, f.foundText, 6, NAME_FIELD_SIZE, CHARSET_LATIN1)
  add_ignored(p, PLAYER_FOUND_SIZE, true)
  set_info(p, string.format("PlayerFound side=%d \"%s\"", tvb(4, 1):uint(), text))
end

local function dissect_text_for_player(p)
  if not require_size(p, HEADER_SIZE + 1, "TextForPlayer") then return end
  local name, length, terminated = add_name(p, HEADER_SIZE)
  local text_offset = HEADER_SIZE + length + 1
  if not terminated or text_offset >= p.size then
    p.root:add_proto_expert_info(e.truncated, "Truncated TextForPlayer: no text after the name")
    set_info(p, string.format("TextForPlayer \"%s\" (truncated, no text)", name))
    return
  end
  local text, text_length, text_terminated = add_text(p, text_offset)
  if text_terminated then add_ignored(p, text_offset + text_length + 1, false) end
  set_info(p, string.format("TextForPlayer \"%s\": \"%s\"", name, text))
end

local function dissect_challenge(p)
  if not require_size(p, CHALLENGE_SIZE, "Challenge") then return end
  local tvb = p.tvb
  p.root:add(f.cookie, tvb(4, COOKIE_SIZE))
  p.root:add(f.nonce, tvb(12, NONCE_SIZE))
  add_ignored(p, CHALLENGE_SIZE, true)
  set_info(p, string.format("Challenge cookie=%s nonce=%s", hex(p, 4, COOKIE_SIZE), hex(p, 12, NONCE_SIZE)))
  note_answer(p, hex(p, 12, NONCE_SIZE))
end

local function dissect_undefined(p, message_type)
  if message_type == TYPE.Unused then
    p.root:add_proto_expert_info(e.unusedType, "Type 1: no instance sends or acts on it")
    set_info(p, "Type 1 (unused)")
  else
    p.root:add_proto_expert_info(e.unknownType, string.format(
      "Unknown message type %d: no instance acts on it", message_type))
    set_info(p, string.format("Unknown type %d", message_type))
  end
  if p.captured > HEADER_SIZE then p.root:add(f.payload, p.tvb(HEADER_SIZE, p.captured - HEADER_SIZE)) end
end

local dissectors = {
  [TYPE.RollRequest] = dissect_roll_request,
  [TYPE.RollDone] = dissect_roll_done,
  [TYPE.StatusQuery] = dissect_status_query,
  [TYPE.FindPlayer] = dissect_find_player,
  [TYPE.ShowTextIfEnabled] = function(p) dissect_show_text(p, "ShowTextIfEnabled") end,
  [TYPE.PlayerFound] = dissect_player_found,
  [TYPE.ShowText] = function(p) dissect_show_text(p, "ShowText") end,
  [TYPE.TextForPlayer] = dissect_text_for_player,
  [TYPE.TrapRequest] = dissect_trap_request,
  [TYPE.Challenge] = dissect_challenge,
}

local function message_name(message_type, size, with_proof)
  if message_type == TYPE.StatusQuery then
    return is_status_reply(size) and not with_proof and "StatusQuery reply" or "StatusQuery request"
  end
  if message_type == TYPE.Unused then return "Unused type 1" end
  local name = type_names[message_type]
  if name == nil then return string.format("Unknown type %d", message_type) end
  return name
end

-- Decodes the message behind the header, or what the capture holds of it.
local function dissect_message(p)
  local tvb, root = p.tvb, p.root
  root:add_le(f.magic, tvb(0, 2))
  if p.captured < HEADER_SIZE and p.size >= HEADER_SIZE then
    root:add_proto_expert_info(e.cutShort, string.format(
      "The capture holds %d of the datagram's %d bytes", p.captured, p.size))
    set_info(p, string.format("Extension packet (%d of %d bytes captured)", p.captured, p.size))
    return
  end
  if not require_size(p, HEADER_SIZE, "header") then return end
  local message_type = tvb(2, 2):le_uint()
  root:add_le(f.type, tvb(2, 2))
  local proof, echo
  if p.captured == p.size then proof, echo = find_proof(p, message_type) end
  local body_size = proof or echo or p.size
  p.proof = proof ~= nil
  root:add(f.message, message_name(message_type, body_size, p.proof)):set_generated()
  if p.captured < p.size then
    -- Cut by the capture's snapshot length: what is left is not decoded.
    root:add_proto_expert_info(e.cutShort, string.format(
      "The capture holds %d of the datagram's %d bytes", p.captured, p.size))
    if p.captured > HEADER_SIZE then root:add(f.payload, tvb(HEADER_SIZE)) end
    set_info(p, string.format("%s (%d of %d bytes captured)", message_name(message_type, p.size),
      p.captured, p.size))
    return
  end
  -- The message itself ends where the trailer or the echo begins.
  local size = p.size
  p.size, p.captured = body_size, body_size
  local dissect = dissectors[message_type]
  if dissect ~= nil then
    dissect(p)
  else
    dissect_undefined(p, message_type)
  end
  p.size, p.captured = size, size
  if proof ~= nil then add_proof_trailer(p, proof) end
  if echo ~= nil then add_echo(p, echo) end
  if proof == nil and echo == nil then
    flag_short_trailer(p, message_type)
    flag_other_magic(p, message_type)
  end
  add_links(p)
end

local function dissect_korvane(tvb, pinfo, tree)
  if tvb:len() < 2 or tvb(0, 2):le_uint() ~= MAGIC then return 0 end
  pinfo.cols.protocol:set("Korvane")
  local p = new_packet(tvb, pinfo, tree:add(korvane, tvb()))
  dissect_message(p)
  p.root:append_text(", " .. p.info)
  return tvb:len()
end

korvane.dissector = dissect_korvane

local function heuristic(tvb, pinfo, tree)
  if tvb:len() < 2 or tvb(0, 2):le_uint() ~= MAGIC then return false end
  dissect_korvane(tvb, pinfo, tree)
  return true
end

korvane:register_heuristic("udp", heuristic)
DissectorTable.get("udp.port"):add_for_decode_as(korvane)
