// Fuzzes the XML event parser (text collected on some elements, markup on
// others, every event delivered) and the entity decoder.
// Run: jtxml_parser_fuzzer -max_total_time=600 CORPUS app-common/JTUpdate/tests/data
#include "JTApp/JTException.h"
#include "JTUpdate/JTXMLParser.h"
#include "JTUpdate/JTXMLUtils.h"

#include <cstddef>
#include <cstdint>

namespace {

// Drops log output, since the entity decoder warns about each unknown name it meets.
void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

class Collector : public JTXMLParserDelegate {
  public:
    // Adds up the sizes of what the callbacks receive, so that the values are read; no check
    // depends on the sum.
    std::size_t total = 0;
    void xmlParserDidStartElement(JTXMLParser *parser, const JTXMLElementPtr &e) override {
        total += e->attributes().size() + e->description().size();
        if (e->parent()) total += e->parent()->name().size();
        for (const JTXMLAttribute &a : e->attributes())
            total += e->attributeValueForNameNamespace(a.name(), a.namespaceURI()).size();
        // Collect text under names starting with 't', markup under 'd'.
        if (e->name().startsWith(QLatin1Char('t')))
            parser->accumulateContents();
        else if (e->name().startsWith(QLatin1Char('d')))
            parser->accumulateLiteralContents();
        total += parser->currentNamespaceURI().size();
    }
    // Overriding this replaces the default that forwards to xmlParserDidEndElement, so here a
    // collected element adds the size of its content and not of its name.
    void xmlParserDidEndElementContents(JTXMLParser *, const JTXMLElementPtr &,
                                        const QString &contents) override {
        total += contents.size();
    }
    void xmlParserDidEndElement(JTXMLParser *, const JTXMLElementPtr &e) override {
        total += e->qualifiedName().size();
    }
    void xmlParserFoundCharacters(JTXMLParser *, const QString &s) override { total += s.size(); }
    void xmlParserFoundCDATA(JTXMLParser *, const QByteArray &d) override { total += d.size(); }
    void xmlParserFoundComment(JTXMLParser *, const QString &s) override { total += s.size(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A function-local static is initialised once, so the handler is installed on the first input
    // and stays for the later ones.
    static const bool quiet = (qInstallMessageHandler(silence), true);
    (void)quiet;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    Collector collector;
    // The parser keeps a plain pointer to its delegate; with the collector declared first, it is
    // destroyed after the parser.
    JTXMLParser parser(bytes);
    parser.setDelegate(&collector);
    // The result is ignored because malformed input is an ordinary outcome here.
    parser.parse();

    const QString text = QString::fromUtf8(bytes);
    const QString decoded = JTXMLUtils::stringByReplacingStandardXMLEntities(text);
    // The round trip starts from the decoded text, as raw input may spell a character in several
    // ways: "&#60;" decodes to "<", which escapes to "&lt;" and decodes to "<" again.
    const QString escaped = JTXMLUtils::stringByEscapingEntitiesForXML(decoded);
    // Escaping then decoding gives the text back.
    if (JTXMLUtils::stringByReplacingStandardXMLEntities(escaped) != decoded) __builtin_trap();
    return 0;
}
