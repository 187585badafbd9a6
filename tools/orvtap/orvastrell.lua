-- A dissector for captures written by orvtap: the frames of a SimConnect
-- conversation on the user link type 147 (DLT_USER0). Load it with
--   tshark -X lua_script:orvastrell.lua -r FILE
-- or copy it to Wireshark's personal Lua plugins folder. For a capture taken
-- with --link-type N, change LINK_TYPE below to N.
local LINK_TYPE = 147

local proto = Proto("orvastrell", "Orvastrell SimConnect conversation")

local client_types = {
  [0xF0000001] = "Open",
  [0xF000000C] = "AddToDataDefinition",
  [0xF000000E] = "RequestDataOnSimObject",
  [0xF0000010] = "SetDataOnSimObject",
}
local simulator_ids = {
  [1] = "Exception",
  [2] = "OpenReply",
  [8] = "SimObjectData",
}

local f = proto.fields
f.size = ProtoField.uint32("orvastrell.size", "Size", base.DEC)
f.version = ProtoField.uint32("orvastrell.version", "Version", base.DEC)
f.type = ProtoField.uint32("orvastrell.type", "Type", base.HEX, client_types)
f.send_id = ProtoField.uint32("orvastrell.send_id", "Send id", base.DEC)
f.id = ProtoField.uint32("orvastrell.id", "Id", base.DEC, simulator_ids)
f.name = ProtoField.stringz("orvastrell.name", "Application name")
f.define_id = ProtoField.uint32("orvastrell.define_id", "Definition id", base.DEC)
f.datum_name = ProtoField.stringz("orvastrell.datum_name", "Datum name")
f.units = ProtoField.stringz("orvastrell.units", "Units")
f.datum_type = ProtoField.uint32("orvastrell.datum_type", "Datum type", base.DEC)
f.epsilon = ProtoField.float("orvastrell.epsilon", "Epsilon")
f.datum_id = ProtoField.uint32("orvastrell.datum_id", "Datum id", base.DEC)
f.request_id = ProtoField.uint32("orvastrell.request_id", "Request id", base.DEC)
f.object_id = ProtoField.uint32("orvastrell.object_id", "Object id", base.DEC)
f.period = ProtoField.uint32("orvastrell.period", "Period", base.DEC)
f.flags = ProtoField.uint32("orvastrell.flags", "Flags", base.HEX)
f.origin = ProtoField.uint32("orvastrell.origin", "Origin", base.DEC)
f.interval = ProtoField.uint32("orvastrell.interval", "Interval", base.DEC)
f.limit = ProtoField.uint32("orvastrell.limit", "Limit", base.DEC)
f.count = ProtoField.uint32("orvastrell.count", "Count", base.DEC)
f.unit_size = ProtoField.uint32("orvastrell.unit_size", "Unit size", base.DEC)
f.data = ProtoField.bytes("orvastrell.data", "Data")
f.version_number = ProtoField.uint32("orvastrell.version_number", "Version number", base.DEC)
f.host_id = ProtoField.uint32("orvastrell.host_id", "Host id", base.DEC)
f.exception = ProtoField.uint32("orvastrell.exception", "Exception", base.DEC)
f.argument = ProtoField.uint32("orvastrell.argument", "Argument", base.DEC)
f.entry = ProtoField.uint32("orvastrell.entry", "Entry number", base.DEC)
f.out_of = ProtoField.uint32("orvastrell.out_of", "Out of", base.DEC)

-- Adds a little-endian 32-bit field at `offset` if the frame holds it; its value.
local function u32(tree, tvb, field, offset)
  if tvb:len() < offset + 4 then return nil end
  local range = tvb(offset, 4)
  tree:add_le(field, range)
  return range:le_uint()
end

local function text(tree, tvb, field, offset)
  if tvb:len() < offset + 256 then return "" end
  local range = tvb(offset, 256)
  tree:add(field, range)
  return range:stringz()
end

local function data(tree, tvb, offset)
  if tvb:len() > offset then tree:add(f.data, tvb(offset)) end
end

local function client_message(tvb, tree)
  local kind = u32(tree, tvb, f.type, 8)
  local send_id = u32(tree, tvb, f.send_id, 12)
  local name = client_types[kind] or string.format("0x%08X", kind or 0)
  local info = string.format("%s sendId=%d", name, send_id or 0)
  if kind == 0xF0000001 then
    info = info .. string.format(' name="%s"', text(tree, tvb, f.name, 16))
  elseif kind == 0xF000000C then
    local define = u32(tree, tvb, f.define_id, 16)
    local datum = text(tree, tvb, f.datum_name, 20)
    local units = text(tree, tvb, f.units, 276)
    u32(tree, tvb, f.datum_type, 532)
    if tvb:len() >= 540 then tree:add_le(f.epsilon, tvb(536, 4)) end
    u32(tree, tvb, f.datum_id, 540)
    info = info .. string.format(' define=%d name="%s" units="%s"', define or 0, datum, units)
  elseif kind == 0xF000000E then
    local request = u32(tree, tvb, f.request_id, 16)
    local define = u32(tree, tvb, f.define_id, 20)
    u32(tree, tvb, f.object_id, 24)
    local period = u32(tree, tvb, f.period, 28)
    u32(tree, tvb, f.flags, 32)
    u32(tree, tvb, f.origin, 36)
    u32(tree, tvb, f.interval, 40)
    u32(tree, tvb, f.limit, 44)
    info = info .. string.format(" request=%d define=%d period=%d", request or 0, define or 0,
                                 period or 0)
  elseif kind == 0xF0000010 then
    local define = u32(tree, tvb, f.define_id, 16)
    u32(tree, tvb, f.object_id, 20)
    u32(tree, tvb, f.flags, 24)
    local count = u32(tree, tvb, f.count, 28)
    u32(tree, tvb, f.unit_size, 32)
    data(tree, tvb, 36)
    info = info .. string.format(" define=%d count=%d", define or 0, count or 0)
  end
  return info
end

local function simulator_message(tvb, tree)
  local id = u32(tree, tvb, f.id, 8)
  local info = simulator_ids[id] or string.format("Message id=%d", id or 0)
  if id == 2 then
    info = info .. string.format(' name="%s"', text(tree, tvb, f.name, 12))
    for i = 0, 7 do u32(tree, tvb, f.version_number, 268 + 4 * i) end
    info = info .. string.format(" hostId=%d", u32(tree, tvb, f.host_id, 300) or 0)
  elseif id == 1 then
    local exception = u32(tree, tvb, f.exception, 12)
    local send_id = u32(tree, tvb, f.send_id, 16)
    u32(tree, tvb, f.argument, 20)
    info = info .. string.format(" exception=%d sendId=%d", exception or 0, send_id or 0)
  elseif id == 8 then
    local request = u32(tree, tvb, f.request_id, 12)
    u32(tree, tvb, f.object_id, 16)
    local define = u32(tree, tvb, f.define_id, 20)
    u32(tree, tvb, f.flags, 24)
    u32(tree, tvb, f.entry, 28)
    u32(tree, tvb, f.out_of, 32)
    local count = u32(tree, tvb, f.count, 36)
    data(tree, tvb, 40)
    info = info .. string.format(" request=%d define=%d count=%d", request or 0, define or 0,
                                 count or 0)
  end
  return info
end

-- orvtap puts the direction in the packet's flags: outbound is the client's
-- message, inbound the simulator's frame.
local P2P_DIR_SENT = 0

function proto.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "ORVASTRELL"
  local subtree = tree:add(proto, tvb())
  u32(subtree, tvb, f.size, 0)
  u32(subtree, tvb, f.version, 4)
  local info
  if pinfo.p2p_dir == P2P_DIR_SENT then
    pinfo.cols.src = "client"
    pinfo.cols.dst = "simulator"
    info = "client->sim " .. client_message(tvb, subtree)
  else
    pinfo.cols.src = "simulator"
    pinfo.cols.dst = "client"
    info = "sim->client " .. simulator_message(tvb, subtree)
  end
  pinfo.cols.info = info
  subtree:append_text(": " .. info)
  return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps["USER" .. (LINK_TYPE - 147)], proto)
