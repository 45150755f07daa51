/*
 * Asks a plug-in for a text in a marker-filled buffer and works out from the changed bytes what it
 * wrote. Reading never fails a check; the caller passes the record on to a second function, which
 * tests the ending and the length. An unanswered request therefore counts as an empty, valid text.
 */
#include "tools/qlume/validate/HostText.h"

#include <cstring>
#include <vector>

#include "tools/qlume/validate/Session.h"

namespace qlume::validate {

namespace {

constexpr size_t kBufferBytes = 1024;
constexpr unsigned char kMarker = 0xA5;

}  // namespace

HostText readHostText(PluginHost& host, int32_t opcode, int32_t index, intptr_t value)
{
    std::vector<unsigned char> buffer(kBufferBytes, kMarker);
    HostText answer;
    answer.result = host.dispatch(opcode, index, value, buffer.data(), 0.0f);
    const void* zero = std::memchr(buffer.data(), 0, buffer.size());
    answer.terminated = zero != nullptr;
    const size_t length =
        zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - buffer.data()) : buffer.size();
    answer.text.assign(reinterpret_cast<const char*>(buffer.data()), length);
    // Searching from the end also finds bytes written after the zero: "ab", its zero and a stray
    // byte at index 9 count as 10, not 3.
    for (size_t i = buffer.size(); i > 0; --i)
        if (buffer[i - 1] != kMarker) {
            answer.bytesWritten = i;
            break;
        }
    // An untouched buffer holds no zero, so until here the text is 1024 markers.
    if (answer.bytesWritten == 0) {  // nothing written: the empty text
        answer.text.clear();
        answer.terminated = true;
    }
    return answer;
}

void expectTextWithin(const HostText& text, size_t limit, const std::string& what)
{
    expect(text.terminated, what + ": no terminating zero in " + std::to_string(kBufferBytes) + " bytes");
    expect(text.bytesWritten <= limit + 1, format("%s: wrote %zu bytes (\"%s\"), more than the %zu a host provides",
                                                  what.c_str(), text.bytesWritten, text.text.c_str(), limit + 1));
}

}  // namespace qlume::validate
