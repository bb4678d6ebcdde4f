// Random chunks in random encodings through the character buffer's readers:
// no crash, no hang, and only the buffer's own exceptions.
#include "InterfaceKit/JTCharacterBuffer.h"

#include "JTApp/JTException.h"

#include <cstdint>
#include <cstdlib>

// The input is read as records: an op byte, a length byte and the chunk itself. One buffer serves
// the whole input, so whatever a record leaves behind meets the reader chosen by the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint64_t encodings[] = {JTUTF8StringEncoding, JTASCIIStringEncoding,
                                         JTISOLatin1StringEncoding, JTMacOSRomanStringEncoding, 99};
    JTCharacterBuffer buffer;
    size_t at = 0;
    // Both header bytes must be there, so a lone last byte is ignored.
    while (at + 2 <= size) {
        const uint8_t op = data[at++];
        const size_t length = data[at++] % 64;
        // A length running past the input is cut to what remains: 10 with 3 bytes left gives 3.
        // Zero is possible too.
        const size_t n = length < size - at ? length : size - at;
        buffer.putBytesLength(data + at, static_cast<qsizetype>(n));
        at += n;
        // The same byte picks encoding and reader: 0x84 (132) switches to Latin-1 (132 % 5 = 2),
        // then calls getString (132 % 7 = 6).
        if (op & 0x80) buffer.setEncoding(encodings[op % 5]);
        const qsizetype before = buffer.bufferedCharacterCount();
        try {
            switch (op % 7) {
            case 0:
                buffer.getLine();
                break;
            case 1:
                buffer.getCharacter();
                break;
            case 2:
                buffer.getStringOfLength(op % 11);
                break;
            case 3:
                buffer.getStringUpToCharacterInSet([](QChar c) { return c == u' '; });
                break;
            case 4:
                buffer.getStringWithCharacterInSet([](QChar c) { return c.isDigit(); });
                break;
            case 5:
                buffer.count();
                break;
            default:
                buffer.getString();
                // A getString that returns normally must leave no decoded character behind.
                if (buffer.bufferedCharacterCount() != 0) std::abort();
                break;
            }
        } catch (const JTException &e) {
            if (e.name() != u"JTCharacterBufferEmpty" &&
                e.name() != u"JTCharacterBufferEncodingException")
                std::abort();
            // Bytes that cannot be decoded stay until the encoding changes.
            if (e.name() == u"JTCharacterBufferEncodingException")
                buffer.setEncoding(JTISOLatin1StringEncoding);
        }
        // Checked after a caught exception as well.
        if (buffer.bufferedCharacterCount() < 0 || before < 0) std::abort();
    }
    return 0;
}
