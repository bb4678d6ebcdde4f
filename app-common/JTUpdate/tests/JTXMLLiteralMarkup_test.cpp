// Markup collected from an XHTML div, checked by an independent judge: the
// collected string inside the div must equal the source div under XML
// canonicalisation (Python's xml.etree.ElementTree.canonicalize).
#include "JTUpdate/JTXMLParser.h"
#include "TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Arguments come in pairs, source first and collected text second. With "python3 -c", sys.argv[0]
// is "-c", so the pairs start at index 1. The exit status is 1 if a pair differs, and both
// canonical forms are printed for the failure message.
const char *const canonicalCompare = R"PY(
import sys
import xml.etree.ElementTree as ET
failed = 0
for i in range(1, len(sys.argv), 2):
    a = ET.canonicalize(from_file=sys.argv[i])
    b = ET.canonicalize(from_file=sys.argv[i + 1])
    if a != b:
        failed += 1
        print("source:", a)
        print("ours:  ", b)
sys.exit(1 if failed else 0)
)PY";

struct Collector : JTXMLParserDelegate {
    QString markup;
    bool ended = false;
    void xmlParserDidStartElement(JTXMLParser *parser, const JTXMLElementPtr &e) override {
        // Asking again while collecting raises an exception, so the snippets must not contain a
        // div of their own.
        if (e->name() == QLatin1String("div")) parser->accumulateLiteralContents();
    }
    // The markup arrives without the div's own tags. The flag tells a div with empty contents from
    // one whose end was not reported.
    void xmlParserDidEndElementContents(JTXMLParser *, const JTXMLElementPtr &,
                                        const QString &contents) override {
        markup = contents;
        ended = true;
    }
};

TEST(JTXMLLiteralMarkup, CollectedDivEqualsSourceUnderC14N) {
    const char *snippets[] = {
        R"(<b class="k">bold</b><br/>)",
        R"(<a href="x?a=1&amp;b=2" title='say "hi" &amp; &apos;bye&apos;'>link</a>)",
        R"(<p>5 &lt; 6 &amp; 7 &gt; 3 &#x41;&#65; &quot;q&quot; &apos; ]]&gt;</p>)",
        R"(<p><![CDATA[<not> & markup ]]></p>)",
        R"(text<!-- a comment --> more<!---->)",
        R"(<img src="a.png" alt=""/><hr /><p></p>)",
        R"(<p lang="en"><em>nested <strong>deep <i>deeper</i></strong></em> tail</p>)",
        "<p>\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80 &#x1F600;</p>",
        "\n  <ul>\n    <li>one</li>\n    <li>two</li>\n  </ul>\n",
        R"(<table border="1"><tr><td colspan="2">a&lt;b</td></tr></table>)",
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList arguments{QStringLiteral("-c"), QString::fromUtf8(canonicalCompare)};
    int n = 0;
    for (const char *snippet : snippets) {
        const QByteArray open = "<div xmlns=\"http://www.w3.org/1999/xhtml\">";
        const QByteArray source = open + snippet + "</div>";
        Collector collector;
        JTXMLParser parser("<doc>" + source + "</doc>");
        parser.setDelegate(&collector);
        ASSERT_TRUE(parser.parse()) << snippet;
        ASSERT_TRUE(collector.ended) << snippet;
        // The same opening tag goes round both texts, so the namespace is equal on both sides and
        // a difference can come only from the collected contents.
        const QByteArray ours = open + collector.markup.toUtf8() + "</div>";
        // Each snippet adds two files in the order the script expects: 0 is the first source, 1
        // its collected form, up to 19 for ten snippets. Leaving the loop body closes the file,
        // which flushes it before Python reads it.
        for (const QByteArray &text : {source, ours}) {
            QFile file(dir.filePath(QString::number(n++)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
            arguments << file.fileName();
        }
    }
    QProcess python;
    python.start(QStringLiteral("python3"), arguments);
    // This also fails when python3 could not be started, so a missing interpreter fails the test
    // rather than passing it.
    ASSERT_TRUE(python.waitForFinished(60000)) << "python3 is needed for this test";
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardOutput().toStdString()
                                    << python.readAllStandardError().toStdString();
}

} // namespace
