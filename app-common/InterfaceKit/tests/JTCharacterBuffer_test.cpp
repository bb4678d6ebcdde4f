/*
 * Feeds bytes to a character buffer and checks what its readers return, what they leave behind and
 * when they raise. Bytes wait undecoded until they form characters, and decoded characters wait
 * until a reader takes them, so the tests look at both counts. Readers that find no complete piece
 * return nothing and keep the text, while getCharacter raises on an empty buffer. The last test
 * ties this together by cutting one text at different sizes and expecting the same lines.
 */
#include "InterfaceKit/JTCharacterBuffer.h"

#include "JTApp/JTException.h"
#include "JTApp/testing/JTTestSupport.h"

#include <gtest/gtest.h>

namespace {

// The exception's name and reason, or empty strings when nothing was raised.
template <class F> std::pair<QString, QString> raised(F f) {
    try {
        f();
    } catch (const JTException &e) {
        return {e.name(), e.reason()};
    }
    return {};
}

const QString encodingException = QStringLiteral("JTCharacterBufferEncodingException");

TEST(CharacterBuffer, Utf8SequenceCutBetweenPiecesWaits) {
    JTCharacterBuffer buffer;
    // 0xC3 opens a two-byte sequence. Alone it is neither an error nor a character, so it stays as
    // one buffered byte and the buffer is not at its end.
    buffer.putData(QByteArray("\xC3", 1));
    EXPECT_EQ(buffer.getString(), "");
    EXPECT_EQ(buffer.bufferedByteCount(), 1);
    EXPECT_FALSE(buffer.isAtEnd());
    buffer.putData(QByteArray("\xA9", 1));
    EXPECT_EQ(buffer.getString(), QString::fromUtf8("\xC3\xA9"));
    EXPECT_TRUE(buffer.isAtEnd());
    // A four-byte character fed a byte at a time, and one past 256 units.
    const QByteArray clef = "\xF0\x9D\x84\x9E";
    for (char byte : clef) buffer.putData(QByteArray(1, byte));
    EXPECT_EQ(buffer.getString(), QString::fromUtf8(clef));
    // The clef takes two UTF-16 units, so after 255 letters its surrogate pair occupies units 255
    // and 256, on either side of the 256 mark.
    const QByteArray many = QByteArray(255, 'a') + clef + "z";
    buffer.putData(many);
    EXPECT_EQ(buffer.getString(), QString::fromUtf8(many));
}

TEST(CharacterBuffer, UndecodableBytesTable) {
    // Bytes that cannot be decoded stay in the buffer whether or not an exception is raised. Two
    // bytes FF FE wait quietly, but five FF raise error 1. ED A0 80 would be a surrogate, which
    // UTF-8 forbids, and the encoding 77 fails with error 2 even for a plain letter.
    struct Row {
        uint64_t encoding;
        QByteArray bytes;
        QString reason;      // empty: no exception
        qsizetype keptBytes; // bytes left undecoded
        QString text;        // characters decoded before the bad bytes
    } rows[] = {
        {JTUTF8StringEncoding, "\xC3\x28", "Unable to decode character data (error 1)", 2, ""},
        {JTUTF8StringEncoding, "\xFF\xFE", "", 2, ""},
        {JTUTF8StringEncoding, "ab\xFF\xFE", "", 2, "ab"},
        {JTUTF8StringEncoding, "\xE2\x82", "", 2, ""},
        {JTUTF8StringEncoding, "\xE2\x28\xA1", "Unable to decode character data (error 1)", 3, ""},
        {JTUTF8StringEncoding, "\x80\x80\x80\x80\x80", "Unable to decode character data (error 1)",
         5, ""},
        {JTUTF8StringEncoding, "\xFF\xFF\xFF\xFF\xFF", "Unable to decode character data (error 1)",
         5, ""},
        {JTUTF8StringEncoding, "\xED\xA0\x80", "Unable to decode character data (error 1)", 3, ""},
        {JTASCIIStringEncoding, "ok\xE9", "", 1, "ok"},
        {JTISOLatin1StringEncoding, "\xE9t\xE9", "", 0, QString::fromUtf8("\xC3\xA9t\xC3\xA9")},
        {JTMacOSRomanStringEncoding, "\x8E\xA5", "", 0, QString::fromUtf8("\xC3\xA9\xE2\x80\xA2")},
        {77, "x", "Unable to decode character data (error 2)", 1, ""},
    };
    for (const Row &row : rows) {
        JTCharacterBuffer buffer;
        buffer.setEncoding(row.encoding);
        buffer.putData(row.bytes);
        // Decoding is called directly, so an exception here comes from the bytes and not from a
        // reader finding too little.
        const auto [name, reason] = raised([&] { buffer.decodeBufferedBytes(); });
        EXPECT_EQ(reason, row.reason) << row.bytes.toHex().constData();
        if (!row.reason.isEmpty()) {
            EXPECT_EQ(name, encodingException);
        }
        EXPECT_EQ(buffer.bufferedByteCount(), row.keptBytes) << row.bytes.toHex().constData();
        // What was decoded before the bad bytes, read without decoding again.
        EXPECT_EQ(buffer.getStringOfLength(buffer.bufferedCharacterCount()), row.text)
            << row.bytes.toHex().constData();
    }
}

TEST(CharacterBuffer, LinesAndDelimiters) {
    JTCharacterBuffer buffer;
    // The empty line between the two breaks is skipped, not returned as an empty string. The break
    // after "b" is consumed with its line, which leaves the buffer at its end.
    buffer.putData("a\r\n\r\nb\n");
    EXPECT_EQ(buffer.getLine(), "a");
    EXPECT_EQ(buffer.getLine(), "b");
    EXPECT_EQ(buffer.getLine(), std::nullopt);
    EXPECT_TRUE(buffer.isAtEnd());

    buffer.putData("no break");
    // A line without its break is not handed out. The text stays, and getString can still take it.
    EXPECT_EQ(buffer.getLine(), std::nullopt);
    EXPECT_EQ(buffer.getString(), "no break");

    buffer.putData("abc");
    // Asking for more than there is returns what is there.
    EXPECT_EQ(buffer.getStringOfLength(10), "abc");

    auto isSpace = [](QChar c) { return c == u' '; };
    buffer.putData("key value");
    // The run must start at the current position. "key value" starts with a letter, so nothing is
    // returned or consumed.
    EXPECT_EQ(buffer.getStringWithCharacterInSet(isSpace), std::nullopt);
    // The delimiter itself stays in the buffer, and the next call takes it.
    EXPECT_EQ(buffer.getStringUpToCharacterInSet(isSpace), "key");
    EXPECT_EQ(buffer.getStringWithCharacterInSet(isSpace), " ");
    // No space follows "value", so the reader cannot tell that the word is complete. It returns
    // nothing and leaves the five characters counted below.
    EXPECT_EQ(buffer.getStringUpToCharacterInSet(isSpace), std::nullopt);
    EXPECT_EQ(buffer.count(), 5);
    EXPECT_EQ(buffer.getCharacter(), u'v');
    EXPECT_EQ(buffer.getString(), "alue");
    const auto [name, reason] = raised([&] { buffer.getCharacter(); });
    EXPECT_EQ(name, "JTCharacterBufferEmpty");
    EXPECT_EQ(reason, "There are no more bytes in this JTCharacterBuffer");
}

TEST(CharacterBuffer, LinesFedInPiecesMatchTheWholeText) {
    // Lines cut at every possible place, with multi-byte characters.
    const QByteArray text = "one\r\nzw\xC3\xB6lf\n\xE2\x82\xAC 3\r\nlast\n";
    const QStringList expected = {"one", QString::fromUtf8("zw\xC3\xB6lf"),
                                  QString::fromUtf8("\xE2\x82\xAC 3"), "last"};
    // The text has 24 bytes. Chunks of 4 part the first \r from its \n, which must not produce an
    // extra empty line, and chunks of 8 cut between the two bytes of the o with diaeresis.
    for (qsizetype chunk = 1; chunk <= text.size(); ++chunk) {
        JTCharacterBuffer buffer;
        QStringList lines;
        for (qsizetype at = 0; at < text.size(); at += chunk) {
            buffer.putData(text.mid(at, chunk));
            while (auto line = buffer.getLine()) lines << *line;
        }
        EXPECT_EQ(lines, expected) << "chunks of " << chunk;
        EXPECT_TRUE(buffer.isAtEnd());
    }
}

} // namespace
