#include "tools/qlume/StateFile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr int32_t kFileMagic = vst2::fourCc('C', 'c', 'n', 'K');
constexpr int32_t kChunkProgram = vst2::fourCc('F', 'P', 'C', 'h');
constexpr int32_t kParamProgram = vst2::fourCc('F', 'x', 'C', 'k');
constexpr int32_t kFormatVersion = 1;
constexpr size_t kNameBytes = 28;
// Header up to and including the program name; then the chunk size or the values.
constexpr size_t kHeaderBytes = 28 + kNameBytes;
// effGetChunk/effSetChunk index 1: the current program, not the whole bank.
constexpr int32_t kProgramChunk = 1;
constexpr int32_t kBankChunk = 0;

void putBe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t getBe32(std::span<const uint8_t> bytes, size_t at)
{
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

std::string fourCcText(int32_t value)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((static_cast<uint32_t>(value) >> shift) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

std::string extensionOf(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::span<const uint8_t> takeChunk(PluginHost& host, int32_t which)
{
    void* data = nullptr;
    const intptr_t size = host.dispatch(vst2::effGetChunk, which, 0, &data);
    if (size <= 0 || !data)
        throw ToolError(kExitPluginRefused, "the plug-in handed out no state chunk");
    return {static_cast<const uint8_t*>(data), static_cast<size_t>(size)};
}

void giveChunk(PluginHost& host, std::span<const uint8_t> chunk, int32_t which, const std::string& name)
{
    std::vector<uint8_t> copy(chunk.begin(), chunk.end());  // the plug-in may keep no pointer to ours
    if (host.dispatch(vst2::effSetChunk, which, static_cast<intptr_t>(copy.size()), copy.data()) == 0)
        throw ToolError(kExitPluginRefused, name +
                                                ": the plug-in refused this state (effSetChunk "
                                                "answered 0)");
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ToolError(kExitFile, path + ": cannot open: " + std::strerror(errno));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw ToolError(kExitFile, "cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

std::vector<uint8_t> makeProgramFile(PluginHost& host)
{
    const vst2::AEffect& effect = host.effect();
    std::vector<uint8_t> body;
    const bool chunked = host.hasChunks();
    putBe32(body, static_cast<uint32_t>(chunked ? kChunkProgram : kParamProgram));
    putBe32(body, kFormatVersion);
    putBe32(body, static_cast<uint32_t>(effect.uniqueID));
    putBe32(body, static_cast<uint32_t>(effect.version));
    putBe32(body, static_cast<uint32_t>(effect.numParams));
    std::string name = host.dispatchText(vst2::effGetProgramName);
    name.resize(kNameBytes - 1, '\0');
    body.insert(body.end(), name.begin(), name.end());
    body.push_back('\0');
    if (chunked) {
        const std::span<const uint8_t> chunk = takeChunk(host, kProgramChunk);
        putBe32(body, static_cast<uint32_t>(chunk.size()));
        body.insert(body.end(), chunk.begin(), chunk.end());
    } else {
        for (int32_t i = 0; i < effect.numParams; ++i)
            putBe32(body, std::bit_cast<uint32_t>(host.getParameter(i)));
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
    if (bytes.size() < kHeaderBytes + 4 || static_cast<int32_t>(getBe32(bytes, 0)) != kFileMagic)
        throw malformed("not a VST 2 program file (no CcnK header)");
    if (getBe32(bytes, 4) != bytes.size() - 8)
        throw malformed("the header's size field (" + std::to_string(getBe32(bytes, 4)) +
                        ") does not match the file (" + std::to_string(bytes.size() - 8) + " bytes after it)");
    const auto kind = static_cast<int32_t>(getBe32(bytes, 8));
    const auto id = static_cast<int32_t>(getBe32(bytes, 16));
    const auto count = static_cast<int32_t>(getBe32(bytes, 24));
    if (kind != kChunkProgram && kind != kParamProgram)
        throw malformed("program kind '" + fourCcText(kind) + "' is not FPCh or FxCk (a bank file?)");
    if (id != host.effect().uniqueID)
        throw ToolError(kExitPluginRefused, name + ": the state belongs to plug-in '" + fourCcText(id) +
                                                "', not to this one ('" + fourCcText(host.effect().uniqueID) + "')");
    if (kind == kChunkProgram) {
        const uint32_t size = getBe32(bytes, kHeaderBytes);
        if (size != bytes.size() - kHeaderBytes - 4)
            throw malformed("the chunk size field (" + std::to_string(size) + ") does not match the " +
                            std::to_string(bytes.size() - kHeaderBytes - 4) + " bytes that follow");
        if (!host.hasChunks())
            throw ToolError(kExitPluginRefused, name + ": the plug-in does not take state chunks");
        giveChunk(host, bytes.subspan(kHeaderBytes + 4), kProgramChunk, name);
        return;
    }
    if (count != host.numParams())
        throw ToolError(kExitPluginRefused, name + ": the file has " + std::to_string(count) +
                                                " parameter values, the plug-in " + std::to_string(host.numParams()));
    if (bytes.size() != kHeaderBytes + 4 * static_cast<size_t>(count))
        throw malformed("the file's length does not fit its " + std::to_string(count) + " values");
    for (int32_t i = 0; i < count; ++i) {
        const float value = std::bit_cast<float>(getBe32(bytes, kHeaderBytes + 4 * static_cast<size_t>(i)));
        if (!(value >= 0.0f && value <= 1.0f))
            throw malformed("value " + std::to_string(i) + " is not a normalized number");
        host.setParameter(i, value);
    }
}

void saveState(PluginHost& host, const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext == ".fxp") {
        writeFile(path, makeProgramFile(host));
    } else if (ext == ".bin") {
        if (!host.hasChunks())
            throw ToolError(kExitPluginRefused, "the plug-in keeps no state chunk: save a .fxp instead");
        const std::span<const uint8_t> chunk = takeChunk(host, kBankChunk);
        writeFile(path, std::vector<uint8_t>(chunk.begin(), chunk.end()));
    } else {
        throw ToolError(kExitUsage, "state file " + path + ": the extension must be .fxp or .bin");
    }
}

void loadState(PluginHost& host, const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext != ".fxp" && ext != ".bin")
        throw ToolError(kExitUsage, "state file " + path + ": the extension must be .fxp or .bin");
    const std::vector<uint8_t> bytes = readFile(path);
    if (ext == ".fxp") {
        applyProgramFile(host, bytes, path);
        return;
    }
    if (bytes.empty())
        throw ToolError(kExitFile, path + ": empty file (0 bytes)");
    if (!host.hasChunks())
        throw ToolError(kExitPluginRefused, path + ": the plug-in does not take state chunks");
    giveChunk(host, bytes, kBankChunk, path);
}

}  // namespace qlume
