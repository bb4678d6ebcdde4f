// The checker's output as any bytes: the line buffer, the "-g" parser and
// the expansion of every message it completes.
#include "DiskServices/JTfsckLineBuffer.h"
#include "DiskServices/JTfsckMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    JTfsckLineBuffer buffer;
    JTfsckMessageParser parser;
    // Two reads, cut where the first byte says.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    buffer.appendBytesLength(data, static_cast<uint32_t>(cut));
    buffer.appendBytesLength(data + cut, static_cast<uint32_t>(size - cut));
    while (auto line = buffer.nextLine())
        if (auto m = parser.parseLine(*line))
            if (m->kind == JTfsckMessage::Kind::message)
                JTfsckExpandFormat(m->format, m->arguments);
    return 0;
}
