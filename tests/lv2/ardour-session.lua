-- Ardour headless (ardour7-lua, Dummy back end): a MIDI track with Q-LUME's
-- LV2 plug-in as its instrument, a MIDI region recorded from Ardour's own
-- virtual keyboard port, a few parameters set, the session saved; then the
-- session reopened twice, the region rendered through the instrument each
-- time (bounce), and the two renders and the restored parameters compared.
-- Run by ardour-render.sh with SESSION_DIR set.
local dir = assert(os.getenv("SESSION_DIR"), "SESSION_DIR not set")
local name = "lv2test"

local function waitUntil(cond, what)
  for _ = 1, 1000 do
    if cond() then return end
    ARDOUR.LuaAPI.usleep(10000)
  end
  error("timed out waiting for " .. what)
end

-- Parameter numbers are the plug-in's control ports in order (the parameter
-- index for the synthesis parameters): what must come back on reopening, and
-- what keeps a render independent of how long the instance ran before it
-- (no LFO on the morph, no chorus) and of what it played before (no echo or
-- reverb tail).
local kCutoff, kMotion, kWidth, kEcho, kHall = 11, 38, 39, 40, 55
local settings = {{kMotion, 0}, {kWidth, 0}, {kEcho, 0}, {kHall, 0}, {kCutoff, 1500}}

assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no Dummy back end")

-- 1: record a region and save.
assert(create_session(dir, name, 48000), "cannot create the session")
do
  local info = ARDOUR.LuaAPI.new_plugin_info("urn:qlume:synth", ARDOUR.PluginType.LV2)
  assert(not info:isnil(), "Ardour does not find urn:qlume:synth")
  local tracks = Session:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
                                        ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2), true, info, nil, nil, 1,
                                        "synth", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local synth = track:the_instrument()
  assert(not synth:isnil(), "the track has no instrument")
  for _, s in ipairs(settings) do
    assert(ARDOUR.LuaAPI.set_processor_param(synth, s[1], s[2]), "cannot set parameter " .. s[1])
  end
  local keyboard = nil
  local _, ports = Session:engine():get_ports(ARDOUR.DataType("midi"), ARDOUR.PortList())
  for p in ports[2]:iter() do
    local async = p:to_asyncmidiport()
    if not async:isnil() and async:sends_output() and p:name():find("virtual") then keyboard = async end
  end
  assert(keyboard, "no virtual keyboard port")
  track:input():disconnect_all(nil)
  assert(track:input():connect(track:input():nth(0), keyboard:name(), nil) == 0, "cannot connect the keyboard")
  track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
  Session:maybe_enable_record(false)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  waitUntil(function() return Session:transport_rolling() and Session:actively_recording() end,
            "the transport to roll and record")
  ARDOUR.LuaAPI.usleep(300000)
  local parser = ARDOUR.RawMidiParser()
  local function send(bytes)
    for _, byte in ipairs(bytes) do
      if parser:process_byte(byte) then keyboard:write(parser:midi_buffer(), parser:buffer_size(), 0) end
    end
  end
  send({0x90, 60, 100, 0x90, 64, 90})
  ARDOUR.LuaAPI.usleep(400000)
  send({0x80, 60, 0, 0x80, 64, 0, 0x90, 67, 110})
  ARDOUR.LuaAPI.usleep(300000)
  send({0x80, 67, 0})
  ARDOUR.LuaAPI.usleep(500000)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  waitUntil(function() return not Session:transport_rolling() end, "the transport to stop")
  -- The take becomes a region once the butler has written it.
  waitUntil(function() return track:playlist():region_list():size() == 1 end, "the recorded MIDI region")
  assert(Session:save_state("", false, false, false, false, false) == 0, "cannot save")
  -- No reference into the session may outlive it.
  tracks, track, synth, keyboard, ports, parser = nil, nil, nil, nil, nil, nil
  collectgarbage()
end
close_session()

-- 2, 3: reopen, check the parameters, render the region.
local function reopenAndRender()
  assert(load_session(dir, name), "cannot reopen the session")
  local result
  do
    local track = Session:route_by_name("synth"):to_track()
    local synth = track:the_instrument()
    for _, s in ipairs(settings) do
      local value = ARDOUR.LuaAPI.get_processor_param(synth, s[1])
      assert(value == s[2], string.format("parameter %d came back as %s, not %s", s[1], tostring(value), s[2]))
    end
    local region = nil
    for r in track:playlist():region_list():iter() do region = r end
    assert(region, "the reopened session has no MIDI region")
    local first = region:position():samples()
    local last = first + region:length():samples()
    local bounced = track:bounce_range(first, last, ARDOUR.InterThreadInfo(), track:main_outs(), false, "render",
                                       false)
    assert(not bounced:isnil(), "the bounce failed")
    local audio = bounced:to_audioregion()
    result = string.format("%d frames, %d channels, peak %.17g, rms %.17g", audio:length():samples(),
                           audio:n_channels(), audio:maximum_amplitude(nil), audio:rms(nil))
    assert(audio:n_channels() == 2 and audio:maximum_amplitude(nil) > 0.01, "silent render: " .. result)
    track, synth, region, bounced, audio = nil, nil, nil, nil, nil
    collectgarbage()
  end
  close_session()
  return result
end
local a = reopenAndRender()
local b = reopenAndRender()
print("render after reopening: " .. a)
print("render after reopening again: " .. b)
assert(a == b, "the renders differ")
print("ardour: the reopened session renders the same")
