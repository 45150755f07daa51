/*
 * Converts between a live plug-in's state and state files, with the file extension choosing the
 * format. When saving, saveState has the VST formats built completely in memory from the host's
 * chunk or parameter values before anything is written. When loading, loadState reads the bytes
 * and the apply functions check header, plug-in id, lengths and values before they change the
 * plug-in. Chunks then go through giveChunk, which decides whether the plug-in took them, and
 * parameter lists through setValues. LV2 presets are left to the LV2 host.
 */
#include "tools/qlume/StateFile.h"
#include "Text.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tools/qlume/InputFile.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Host.h"

namespace qlume {

namespace {

// Each multi-byte field is stored big-endian. A program file has the magic at byte 0, the size of
// the rest at 4, the kind at 8, the format version at 12, the plug-in id at 16, its version at 20,
// the parameter count at 24 and the name at 28.
constexpr int32_t kFileMagic = vst2::fourCc('C', 'c', 'n', 'K');
constexpr int32_t kChunkProgram = vst2::fourCc('F', 'P', 'C', 'h');
constexpr int32_t kParamProgram = vst2::fourCc('F', 'x', 'C', 'k');
constexpr int32_t kChunkBank = vst2::fourCc('F', 'B', 'C', 'h');
constexpr int32_t kParamBank = vst2::fourCc('F', 'x', 'B', 'k');
constexpr int32_t kFormatVersion = 1;
// Bank files of version 2 also carry the current program.
constexpr int32_t kBankVersion = 2;
// Size of the name field including its closing zero, so at most 27 characters of a name are kept.
constexpr size_t kNameBytes = 28;
// Header up to and including the program name; then the chunk size or the values.
constexpr size_t kHeaderBytes = 28 + kNameBytes;
// A bank's header: seven 32-bit fields and 128 reserved bytes (of which a
// version 2 bank uses the first 4 for the current program).
constexpr size_t kBankHeaderBytes = 28 + 128;
// effGetChunk/effSetChunk index 1: the current program, 0: the whole bank.
constexpr int32_t kProgramChunk = 1;
// Also the chunk that a .bin file holds, both when saving and when loading.
constexpr int32_t kBankChunk = 0;
// A state file holds at most one chunk and its headers.
constexpr size_t kMaxStateFileBytes = kMaxChunkBytes + 4096;

// Appends the highest byte first: 0x01020304 becomes 01 02 03 04. The shift has to be signed,
// since the loop ends when it drops from 0 to -8.
void putBe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// Does no bounds check: the caller must have made sure that at + 4 does not exceed the size. The
// bytes are widened to unsigned before shifting, because a byte of 0x80 or more moved up by 24
// would not fit a signed int.
uint32_t getBe32(std::span<const uint8_t> bytes, size_t at)
{
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// Makes an id printable for error messages. Bytes outside 32 to 126 become question marks, so
// 0x41424301 reads "ABC?".
std::string fourCcText(int32_t value)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((static_cast<uint32_t>(value) >> shift) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

std::string extensionOf(const std::string& path) { return lowerExtension(path); }

// The chunk the plug-in hands out now, or nothing when it hands out none.
std::optional<std::vector<uint8_t>> readChunk(PluginHost& host, int32_t which)
{
    void* data = nullptr;
    const intptr_t size = host.dispatch(vst2::effGetChunk, which, 0, &data);
    // A zero or negative size and a null pointer all count as "no chunk"; the callers decide
    // whether that is an error.
    if (size <= 0 || !data)
        return std::nullopt;
    // The size is positive by now, so the cast keeps its value. The limit is tested before the
    // copy, so an absurd size is never used to read memory.
    if (static_cast<uint64_t>(size) > kMaxChunkBytes)
        throw ToolError(kExitPluginRefused, "the plug-in claims a state chunk of " + std::to_string(size) +
                                                " bytes, more than the 64 MiB a state may have");
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copied because the buffer belongs to the plug-in, which may reuse it at the next
    // effGetChunk. giveChunk compares two successive reads and needs the first to stay as it was.
    return std::vector<uint8_t>(bytes, bytes + size);
}

// For saving, where a missing chunk leaves nothing to write and is therefore an error. giveChunk
// calls readChunk directly, because there a missing chunk is an acceptable answer.
std::vector<uint8_t> takeChunk(PluginHost& host, int32_t which)
{
    auto chunk = readChunk(host, which);
    if (!chunk)
        throw ToolError(kExitPluginRefused, "the plug-in handed out no state chunk");
    // Moves the vector out of the optional; returning it plainly would copy what can be 64 MiB.
    return std::move(*chunk);
}

// Hands a chunk over and judges the load by what it did: a non-zero answer is
// taken at its word; after a zero answer the state read back decides (some
// plug-ins apply a chunk and answer 0).
void giveChunk(PluginHost& host, std::span<const uint8_t> chunk, int32_t which, const std::string& name)
{
    // Has to be read before effSetChunk, as it is the only record of the old state to compare
    // with.
    const std::optional<std::vector<uint8_t>> before = readChunk(host, which);
    std::vector<uint8_t> copy(chunk.begin(), chunk.end());  // the plug-in may keep no pointer to ours
    if (host.dispatch(vst2::effSetChunk, which, static_cast<intptr_t>(copy.size()), copy.data()) != 0)
        return;
    const std::optional<std::vector<uint8_t>> after = readChunk(host, which);
    // The optionals are compared as a whole, so a plug-in that had no chunk before and has one now
    // also counts as changed.
    if (after != before) {
        std::fprintf(stderr,
                     "qlume: %s: the plug-in answered 0 to effSetChunk, but its state changed: taken as loaded\n",
                     name.c_str());
        return;
    }
    // Only reached when nothing changed. If the old chunk equals the one from the file, there was
    // nothing to change and the load succeeded. Without a chunk to compare, the zero answer stands
    // and the load is refused.
    if (before && std::equal(before->begin(), before->end(), chunk.begin(), chunk.end()))
        return;  // it already was this state
    throw ToolError(kExitPluginRefused, name +
                                            ": the plug-in refused this state (effSetChunk answered 0 and its "
                                            "state did not change)");
}

void putName(std::vector<uint8_t>& out, std::string name)
{
    // Cuts a long name to 27 bytes or pads a short one with zeros; the byte pushed below makes 28.
    // "Init" becomes four letters and 24 zeros. The fixed length keeps whatever follows at byte 56
    // of the file.
    name.resize(kNameBytes - 1, '\0');
    out.insert(out.end(), name.begin(), name.end());
    out.push_back('\0');
}

// A parameter-list program ('FxCk') of the current values, whole (with its
// CcnK header).
std::vector<uint8_t> paramProgram(PluginHost& host)
{
    const vst2::AEffect& effect = host.effect();
    std::vector<uint8_t> body;
    putBe32(body, static_cast<uint32_t>(kParamProgram));
    putBe32(body, kFormatVersion);
    putBe32(body, static_cast<uint32_t>(effect.uniqueID));
    putBe32(body, static_cast<uint32_t>(effect.version));
    putBe32(body, static_cast<uint32_t>(effect.numParams));
    putName(body, host.dispatchText(vst2::effGetProgramName));
    // Values are stored as the bit pattern of a 32-bit float, so 0.5 is written as 3F 00 00 00.
    for (int32_t i = 0; i < effect.numParams; ++i)
        putBe32(body, std::bit_cast<uint32_t>(host.getParameter(i)));
    std::vector<uint8_t> file;
    putBe32(file, static_cast<uint32_t>(kFileMagic));
    // The size field leaves out the magic and itself, so it is the length of body. With three
    // parameters body has 20 + 28 + 12 = 60 bytes and the file 68.
    putBe32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Checks the CcnK header and the plug-in's id; returns the kind.
int32_t checkHeader(PluginHost& host, std::span<const uint8_t> bytes, size_t minBytes, const std::string& name)
{
    auto malformed = [&](const std::string& what) { return ToolError(kExitFile, name + ": " + what); };
    // minBytes must cover the fields read below, up to byte 20; the callers pass the length of a
    // whole header or more. The size is tested before the magic is read, and it also keeps the
    // subtraction of 8 from wrapping.
    if (bytes.size() < minBytes || static_cast<int32_t>(getBe32(bytes, 0)) != kFileMagic)
        throw malformed("not a VST 2 program or bank file (no CcnK header)");
    if (getBe32(bytes, 4) != bytes.size() - 8)
        throw malformed("the header's size field (" + std::to_string(getBe32(bytes, 4)) +
                        ") does not match the file (" + std::to_string(bytes.size() - 8) + " bytes after it)");
    // The id is compared before the caller looks at the contents, since values and chunks only
    // have meaning for the plug-in that made them.
    const auto id = static_cast<int32_t>(getBe32(bytes, 16));
    if (id != host.effect().uniqueID)
        throw ToolError(kExitPluginRefused, name + ": the state belongs to plug-in '" + fourCcText(id) +
                                                "', not to this one ('" + fourCcText(host.effect().uniqueID) + "')");
    return static_cast<int32_t>(getBe32(bytes, 8));
}

// Throws unless values holds one normalized number per parameter.
void checkValues(PluginHost& host, std::span<const uint8_t> values, int32_t count, const std::string& name)
{
    // This comes before the loop, and the caller must have made sure that values really holds 4 *
    // count bytes.
    if (count != host.numParams())
        throw ToolError(kExitPluginRefused, name + ": the file has " + std::to_string(count) +
                                                " parameter values, the plug-in " + std::to_string(host.numParams()));
    for (int32_t i = 0; i < count; ++i) {
        const float value = std::bit_cast<float>(getBe32(values, 4 * static_cast<size_t>(i)));
        // Written as a negated range test so that NaN is refused too: its comparisons are all
        // false, and "value < 0 || value > 1" would let it through.
        if (!(value >= 0.0f && value <= 1.0f))
            throw ToolError(kExitFile, name + ": value " + std::to_string(i) + " is not a normalized number");
    }
}

// Sets every parameter from a list checked by checkValues.
void setValues(PluginHost& host, std::span<const uint8_t> values)
{
    // Loops over the plug-in's own count and not the file's; checkValues has proved the two equal,
    // which keeps the reads inside values.
    for (int32_t i = 0; i < host.numParams(); ++i)
        host.setParameter(i, std::bit_cast<float>(getBe32(values, 4 * static_cast<size_t>(i))));
}

}  // namespace

std::vector<uint8_t> makeProgramFile(PluginHost& host)
{
    // Without chunks the file is a parameter list, which shares the first 56 bytes of layout and
    // differs in the kind.
    if (!host.hasChunks())
        return paramProgram(host);
    const vst2::AEffect& effect = host.effect();
    std::vector<uint8_t> body;
    putBe32(body, static_cast<uint32_t>(kChunkProgram));
    putBe32(body, kFormatVersion);
    putBe32(body, static_cast<uint32_t>(effect.uniqueID));
    putBe32(body, static_cast<uint32_t>(effect.version));
    putBe32(body, static_cast<uint32_t>(effect.numParams));
    putName(body, host.dispatchText(vst2::effGetProgramName));
    const std::vector<uint8_t> chunk = takeChunk(host, kProgramChunk);
    // The chunk's length stands between the name and the data. For a 100-byte chunk body is 48 + 4
    // + 100 = 152 bytes and the file 160, and applyProgramFile expects exactly 160 - 56 - 4 = 100.
    putBe32(body, static_cast<uint32_t>(chunk.size()));
    body.insert(body.end(), chunk.begin(), chunk.end());
    std::vector<uint8_t> file;
    putBe32(file, static_cast<uint32_t>(kFileMagic));
    putBe32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

std::vector<uint8_t> makeBankFile(PluginHost& host)
{
    const vst2::AEffect& effect = host.effect();
    // Read before the loop below starts switching programs, as it is needed both for the header
    // and to find the way back.
    const auto current = static_cast<int32_t>(host.dispatch(vst2::effGetProgram));
    // A plug-in that reports no programs still gets one written, so the header's count matches the
    // single program stored below.
    const int32_t programs = std::max(effect.numPrograms, 1);
    std::vector<uint8_t> body;
    putBe32(body, static_cast<uint32_t>(host.hasChunks() ? kChunkBank : kParamBank));
    putBe32(body, kBankVersion);
    putBe32(body, static_cast<uint32_t>(effect.uniqueID));
    putBe32(body, static_cast<uint32_t>(effect.version));
    putBe32(body, static_cast<uint32_t>(programs));
    putBe32(body, static_cast<uint32_t>(current));
    // The current program took 4 of the 128 reserved bytes; these 124 zeros are the rest. With the
    // 8 bytes put in front later, the header comes to 8 + 24 + 124 = 156.
    body.resize(body.size() + 124, 0);
    if (host.hasChunks()) {
        const std::vector<uint8_t> chunk = takeChunk(host, kBankChunk);
        putBe32(body, static_cast<uint32_t>(chunk.size()));
        body.insert(body.end(), chunk.begin(), chunk.end());
    } else if (effect.numPrograms <= 1) {
        // One program needs no switching, so the plug-in is only read here and keeps its state
        // undisturbed.
        const std::vector<uint8_t> program = paramProgram(host);
        body.insert(body.end(), program.begin(), program.end());
    } else {
        // Each program in turn; the current one (with its edits) comes back last.
        std::vector<float> edited;
        // Taken before the first effSetProgram, because selecting a program can replace the live
        // values and lose edits that were never stored.
        for (int32_t i = 0; i < effect.numParams; ++i)
            edited.push_back(host.getParameter(i));
        for (int32_t p = 0; p < programs; ++p) {
            host.dispatch(vst2::effSetProgram, 0, p);
            // Selecting the current program may bring back its stored values, so the edits are put
            // on top before it is written. The file then holds what was live when saving began.
            if (p == current)
                for (int32_t i = 0; i < effect.numParams; ++i)
                    host.setParameter(i, edited[static_cast<size_t>(i)]);
            const std::vector<uint8_t> program = paramProgram(host);
            body.insert(body.end(), program.begin(), program.end());
        }
        host.dispatch(vst2::effSetProgram, 0, current);
        for (int32_t i = 0; i < effect.numParams; ++i)
            host.setParameter(i, edited[static_cast<size_t>(i)]);
    }
    std::vector<uint8_t> file;
    putBe32(file, static_cast<uint32_t>(kFileMagic));
    putBe32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

void applyProgramFile(PluginHost& host, std::span<const uint8_t> bytes, const std::string& name)
{
    auto malformed = [&](const std::string& what) { return ToolError(kExitFile, name + ": " + what); };
    // Looks at the kind ahead of checkHeader, so that a misnamed bank gets this advice even if its
    // size or id would be refused. Twelve bytes are enough to read the kind.
    if (bytes.size() >= 12 && static_cast<int32_t>(getBe32(bytes, 0)) == kFileMagic) {
        const auto kind = static_cast<int32_t>(getBe32(bytes, 8));
        if (kind == kChunkBank || kind == kParamBank)
            throw malformed("this is a bank file ('" + fourCcText(kind) + "'): name it .fxb");
    }
    const int32_t kind = checkHeader(host, bytes, kHeaderBytes + 4, name);
    if (kind != kChunkProgram && kind != kParamProgram)
        throw malformed("program kind '" + fourCcText(kind) + "' is not FPCh or FxCk");
    // Used by the parameter list only; a chunk carries its own length.
    const auto count = static_cast<int32_t>(getBe32(bytes, 24));
    if (kind == kChunkProgram) {
        const uint32_t size = getBe32(bytes, kHeaderBytes);
        // The length has to match exactly: a cut-off file and one with extra bytes at the end are
        // both refused before the plug-in sees anything.
        if (size != bytes.size() - kHeaderBytes - 4)
            throw malformed("the chunk size field (" + std::to_string(size) + ") does not match the " +
                            std::to_string(bytes.size() - kHeaderBytes - 4) + " bytes that follow");
        if (!host.hasChunks())
            throw ToolError(kExitPluginRefused, name + ": the plug-in does not take state chunks");
        giveChunk(host, bytes.subspan(kHeaderBytes + 4), kProgramChunk, name);
        return;
    }
    // A negative count is refused first, since converted to size_t it would become a huge number.
    // Three values need exactly 56 + 12 = 68 bytes.
    if (count < 0 || bytes.size() != kHeaderBytes + 4 * static_cast<size_t>(count))
        throw malformed("the file's length does not fit its " + std::to_string(count) + " values");
    // All values are checked before one is set, so a refused file leaves the plug-in as it was.
    checkValues(host, bytes.subspan(kHeaderBytes), count, name);
    setValues(host, bytes.subspan(kHeaderBytes));
}

void applyBankFile(PluginHost& host, std::span<const uint8_t> bytes, const std::string& name)
{
    auto malformed = [&](const std::string& what) { return ToolError(kExitFile, name + ": " + what); };
    const int32_t kind = checkHeader(host, bytes, kBankHeaderBytes, name);
    if (kind == kChunkProgram || kind == kParamProgram)
        throw malformed("this is a program file ('" + fourCcText(kind) + "'): name it .fxp");
    if (kind != kChunkBank && kind != kParamBank)
        throw malformed("bank kind '" + fourCcText(kind) + "' is not FBCh or FxBk");
    const auto version = static_cast<int32_t>(getBe32(bytes, 12));
    const auto programs = static_cast<int32_t>(getBe32(bytes, 24));
    // Version 1 banks have no current program, and their bytes at 28 are merely reserved, so the
    // first program is assumed.
    const auto current = version >= 2 ? static_cast<int32_t>(getBe32(bytes, 28)) : 0;
    if (kind == kChunkBank) {
        // checkHeader only guaranteed the 156 header bytes; the chunk size needs four more, and
        // the subtraction below relies on them as well.
        if (bytes.size() < kBankHeaderBytes + 4)
            throw malformed("the bank ends before its chunk size");
        const uint32_t size = getBe32(bytes, kBankHeaderBytes);
        if (size != bytes.size() - kBankHeaderBytes - 4)
            throw malformed("the chunk size field (" + std::to_string(size) + ") does not match the " +
                            std::to_string(bytes.size() - kBankHeaderBytes - 4) + " bytes that follow");
        if (!host.hasChunks())
            throw ToolError(kExitPluginRefused, name + ": the plug-in does not take state chunks");
        giveChunk(host, bytes.subspan(kBankHeaderBytes + 4), kBankChunk, name);
        return;
    }
    const int32_t params = host.numParams();
    // Every program takes the same room, worked out from the plug-in's parameter count. With three
    // parameters it is 68 bytes, so a bank of two must have 156 + 2 * 68 = 292.
    const size_t programBytes = kHeaderBytes + 4 * static_cast<size_t>(params);
    if (programs < 1 || bytes.size() != kBankHeaderBytes + programBytes * static_cast<size_t>(programs))
        throw malformed("the file's length does not fit " + std::to_string(programs) + " programs of " +
                        std::to_string(params) + " values each (the plug-in's count)");
    // A bank may have fewer programs than the plug-in; the remaining ones are then not written to.
    if (programs > std::max(host.effect().numPrograms, 1))
        throw ToolError(kExitPluginRefused, name + ": the bank has " + std::to_string(programs) +
                                                " programs, the plug-in " + std::to_string(host.effect().numPrograms));
    auto programAt = [&](int32_t p) {
        return bytes.subspan(kBankHeaderBytes + programBytes * static_cast<size_t>(p), programBytes);
    };
    // Every program is checked before the first is applied: a bank refused
    // part-way would leave the plug-in half in the old state, half in the new.
    for (int32_t p = 0; p < programs; ++p) {
        const std::span<const uint8_t> program = programAt(p);
        const std::string where = name + " (program " + std::to_string(p) + ")";
        // Each program inside a bank is a complete program file with its own magic, size and id,
        // so the same check serves again. The text in where tells the user which program failed.
        if (checkHeader(host, program, kHeaderBytes, where) != kParamProgram)
            throw malformed("program " + std::to_string(p) + " is not a parameter list (FxCk)");
        checkValues(host, program.subspan(kHeaderBytes), static_cast<int32_t>(getBe32(program, 24)), where);
    }
    for (int32_t p = 0; p < programs; ++p) {
        const std::span<const uint8_t> program = programAt(p);
        // A bank with a single program goes into whichever program is selected now, without
        // switching.
        if (programs > 1)
            host.dispatch(vst2::effSetProgram, 0, p);
        setValues(host, program.subspan(kHeaderBytes));
        // The name field may lack a closing zero or hold leftovers after one. The text is cut at
        // the first zero, or at 27 bytes, and then filled up to 28 with zeros, so the plug-in gets
        // a terminated name.
        std::string programName(reinterpret_cast<const char*>(program.data()) + 28, kNameBytes);
        programName.resize(strnlen(programName.c_str(), kNameBytes - 1));
        programName.resize(kNameBytes, '\0');
        host.dispatch(vst2::effSetProgramName, 0, 0, programName.data());
    }
    if (programs > 1) {
        // The bank's current program is selected again and its values set
        // once more: a plug-in may keep edits apart from its stored programs.
        const int32_t select = current >= 0 && current < programs ? current : 0;
        host.dispatch(vst2::effSetProgram, 0, select);
        setValues(host, programAt(select).subspan(kHeaderBytes));
    }
}

void saveState(PluginHost& host, const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext == ".ttl") {
        // lv2() doubles as the test for the plug-in's format: it gives null for a plug-in that is
        // not LV2.
        if (!host.lv2())
            throw ToolError(kExitUsage, "state file " + path + ": .ttl states are LV2 presets, for LV2 plug-ins");
        host.lv2()->saveStateFile(path);
    } else if (ext == ".fxp") {
        // The argument is built in full before writeFileWhole is called, so a plug-in that fails
        // to hand over its state leaves an existing file untouched. The same goes for .fxb and
        // .bin.
        writeFileWhole(path, makeProgramFile(host));
    } else if (ext == ".fxb") {
        writeFileWhole(path, makeBankFile(host));
    } else if (ext == ".bin") {
        // Tested here, ahead of takeChunk, to be able to suggest the format that also works from
        // parameter values.
        if (!host.hasChunks())
            throw ToolError(kExitPluginRefused, "the plug-in keeps no state chunk: save a .fxp instead");
        writeFileWhole(path, takeChunk(host, kBankChunk));
    } else {
        throw ToolError(kExitUsage, "state file " + path + ": the extension must be .fxp, .fxb, .bin or .ttl");
    }
}

void loadState(PluginHost& host, const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext == ".ttl") {
        if (!host.lv2())
            throw ToolError(kExitUsage, "state file " + path + ": .ttl states are LV2 presets, for LV2 plug-ins");
        host.lv2()->loadStateFile(path);
        return;
    }
    // An unknown extension is refused before the file is read.
    if (ext != ".fxp" && ext != ".fxb" && ext != ".bin")
        throw ToolError(kExitUsage, "state file " + path + ": the extension must be .fxp, .fxb, .bin or .ttl");
    const std::vector<uint8_t> bytes = readInputFile(path, kMaxStateFileBytes);
    if (ext == ".fxp") {
        applyProgramFile(host, bytes, path);
        return;
    }
    if (ext == ".fxb") {
        applyBankFile(host, bytes, path);
        return;
    }
    // The other two formats have their length checked with the header. A bare chunk has no header,
    // so emptiness is the one thing about its contents that can be tested here.
    if (bytes.empty())
        throw ToolError(kExitFile, path + ": empty file (0 bytes)");
    if (!host.hasChunks())
        throw ToolError(kExitPluginRefused, path + ": the plug-in does not take state chunks");
    // With no id in the file to compare, whether the chunk fits is left to the plug-in's answer as
    // giveChunk judges it.
    giveChunk(host, bytes, kBankChunk, path);
}

}  // namespace qlume
