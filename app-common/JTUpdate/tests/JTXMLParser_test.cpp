// The XML event parser: namespaces, collection of text and markup, events
// from data, files and the network, and its limits.
#include "JTApp/JTException.h"
#include "JTApp/testing/LoopbackHttpServer.h"
#include "JTUpdate/JTXMLParser.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// The text and markup lists hold local names of elements to collect from, and expected holds the
// lines RecordingDelegate writes. An element collected from ends as "</p>[contents]", others as
// "</p>".
struct EventCase {
    const char *name;
    const char *xml;
    QStringList text;
    QStringList markup;
    QStringList expected;
};

// An attribute is written as name{namespace}=value, with "-" for no namespace, so a:p="1" under
// xmlns:a="U" becomes a:p{U}=1. The cases also show that while an element is being collected, its
// inner elements, text, comments and CDATA are not reported as events: they turn up only inside
// its contents.
TEST(JTXMLParser, ReportsNamespacesAndCollectedContents) {
    const EventCase cases[] = {
        {"prefix declared on the element itself",
         R"(<a:x xmlns:a="U" a:p="1" q="2"/>)",
         {},
         {},
         {"doc", "<a:x ns=U a:p{U}=1 q{U}=2", "</a:x>", "/doc"}},
        {"default namespace ends with its element",
         R"(<r><d xmlns="D"><c/></d><e/></r>)",
         {},
         {},
         {"doc", "<r ns=-", "<d ns=D", "<c ns=D", "</c>", "</d>", "<e ns=-", "</e>", "</r>",
          "/doc"}},
        {"plain text over nested elements",
         "<p>a<b>c</b>d</p>",
         {"p"},
         {},
         {"doc", "<p ns=-", "</p>[acd]", "/doc"}},
        {"markup of an XHTML div",
         R"(<div xmlns="http://www.w3.org/1999/xhtml"><b class="k">bold</b><br/></div>)",
         {},
         {"div"},
         {"doc", "<div ns=http://www.w3.org/1999/xhtml", R"(</div>[<b class="k">bold</b><br />])",
          "/doc"}},
        {"character references",
         R"(<t v="&#x41;&#65;">&#x41;&#65;</t>)",
         {},
         {},
         {"doc", "<t ns=- v{-}=AA", "chars:AA", "</t>", "/doc"}},
        // The reader has decoded prefixed attribute values already.
        {"prefixed values are taken as delivered",
         R"(<r xmlns:a="U" a:q="a&amp;b=2" a:z="&amp;lt;" z="&amp;lt;"/>)",
         {},
         {},
         {"doc", "<r ns=- a:q{U}=a&b=2 a:z{U}=&lt; z{-}=&lt;", "</r>", "/doc"}},
        {"comments, CDATA and whitespace, not collecting",
         "<r><p> x <!--c--><![CDATA[<d>]]> </p></r>",
         {},
         {},
         {"doc", "<r ns=-", "<p ns=-", "chars: x ", "comment:c", "cdata:<d>", "chars: ", "</p>",
          "</r>", "/doc"}},
        {"comments, CDATA and whitespace, collecting text",
         "<r><p> x <!--c--><![CDATA[<d>]]> <i> </i></p></r>",
         {"p"},
         {},
         {"doc", "<r ns=-", "<p ns=-", "</p>[ x  <d>  ]", "</r>", "/doc"}},
        {"comments, CDATA and whitespace, collecting markup",
         "<r><p> x <!--c<--><![CDATA[<d>]]> <i> </i></p></r>",
         {},
         {"p"},
         {"doc", "<r ns=-", "<p ns=-", "</p>[ x <!--c&lt;--><![CDATA[<d>]]> <i> </i>]", "</r>",
          "/doc"}},
    };
    for (const EventCase &c : cases) {
        // The delegate appends to its event list, so each case needs a new one.
        RecordingDelegate delegate;
        for (const QString &t : c.text) delegate.textElements.insert(t);
        for (const QString &m : c.markup) delegate.markupElements.insert(m);
        EXPECT_EQ(eventsOf(c.xml, delegate), c.expected) << c.name;
    }
}

// The root has q="1" without a namespace and u:q="2" in U. Looking up q by name alone or with a
// null namespace finds nothing, although q="1" is there; naming U finds "2". The description still
// lists both attributes.
TEST(JTXMLParser, AbsentNamespacesNeverMatch) {
    JTXMLElementPtr root;
    struct Keep : JTXMLParserDelegate {
        JTXMLElementPtr *out;
        void xmlParserDidStartElement(JTXMLParser *, const JTXMLElementPtr &e) override {
            // Only the first start is kept, so the child c does not replace r. The shared pointer
            // keeps the element usable after the parse has ended.
            if (!*out) *out = e;
        }
    } keep;
    keep.out = &root;
    JTXMLParser parser(QByteArray(R"(<r q="1" xmlns:u="U" u:q="2"><c/></r>)"));
    parser.setDelegate(&keep);
    ASSERT_TRUE(parser.parse());
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->namespaceURI().isNull());
    EXPECT_EQ(root->attributeForName(QStringLiteral("q")), nullptr);
    EXPECT_TRUE(root->attributeValueForName(QStringLiteral("q")).isNull());
    EXPECT_EQ(root->attributeForNameNamespace(QStringLiteral("q"), QString()), nullptr);
    EXPECT_EQ(root->attributeValueForNameNamespace(QStringLiteral("q"), QStringLiteral("U")),
              QStringLiteral("2"));
    EXPECT_EQ(root->description(), QStringLiteral("<JTXMLElement r (q=\"1\", u:q=\"2\")>"));
}

// With takesContents off, the recorder passes the contents on to the base class, whose default
// reports a plain end. The line is therefore "</p>" without brackets, and the collected text "ac"
// does not come back as character events.
TEST(JTXMLParser, DelegateWithoutContentsGetsPlainEnd) {
    RecordingDelegate delegate;
    delegate.takesContents = false;
    delegate.textElements.insert(QStringLiteral("p"));
    EXPECT_EQ(eventsOf("<p>a<b>c</b></p>", delegate),
              (QStringList{"doc", "<p ns=-", "</p>", "/doc"}));
}

TEST(JTXMLParser, CollectingTwiceRaises) {
    using Start = void (JTXMLParser::*)();
    // Pairing the two methods with each other gives four orders: text then text, text then markup,
    // markup then text, markup then markup. All must raise the same exception.
    const Start starts[] = {&JTXMLParser::accumulateContents,
                            &JTXMLParser::accumulateLiteralContents};
    for (Start first : starts) {
        for (Start second : starts) {
            // The first call leaves the parser collecting, so every pair starts with a new parser.
            // Neither call needs a parse to be running.
            JTXMLParser parser(QByteArray("<r/>"));
            (parser.*first)();
            try {
                (parser.*second)();
                // Reached only if the second call returns normally, which would otherwise let the
                // test pass without checking anything.
                ADD_FAILURE() << "no exception";
            } catch (const JTException &e) {
                EXPECT_EQ(e.name(), QStringLiteral("JTXMLParserAlreadyAccumulatingContents"));
                EXPECT_EQ(e.reason(),
                          QStringLiteral("Already accumulating contents; can't do so twice."));
            }
        }
    }
}

TEST(JTXMLParser, SameEventsFromDataFileAndNetwork) {
    const QByteArray xml = readTestData(QStringLiteral("events.xml"));
    ASSERT_FALSE(xml.isEmpty());
    // Every run must collect from the same elements, or the event lists could not be compared.
    auto configure = [](RecordingDelegate &d) {
        d.textElements = {QStringLiteral("summary"), QStringLiteral("title")};
        d.markupElements = {QStringLiteral("div")};
    };
    RecordingDelegate fromData;
    configure(fromData);
    const QStringList expected = eventsOf(xml, fromData);
    ASSERT_FALSE(expected.contains(QStringLiteral("error")));
    // Makes sure the reference run really collected something, with the escaped angle brackets
    // decoded. Without this, runs that all collected nothing could still agree.
    EXPECT_TRUE(expected.contains(QStringLiteral("</summary>[Some <raw> text]")));

    JTTesting::LoopbackHttpServer server;
    server.setBody("/events.xml", xml, "application/xml");
    server.setRedirect("/moved", "/events.xml");
    // The local file, the direct address and the redirect must all give the events that the
    // in-memory parse gave.
    const QUrl urls[] = {QUrl::fromLocalFile(testDataPath(QStringLiteral("events.xml"))),
                         server.url(QStringLiteral("/events.xml")),
                         server.url(QStringLiteral("/moved"))};
    for (const QUrl &url : urls) {
        RecordingDelegate delegate;
        configure(delegate);
        auto parser = JTXMLParser::parserForContentsOfURL(url);
        parser->setDelegate(&delegate);
        EXPECT_TRUE(parser->parse()) << url.toString().toStdString();
        EXPECT_EQ(delegate.events, expected) << url.toString().toStdString();
    }
    // The direct address costs one request and the redirect two, the second being for the address
    // it points to. The file costs none, so fewer than three means that a redirect was not
    // followed.
    ASSERT_GE(server.requests().size(), 3);
    EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST(JTXMLParser, UnreadableURLsAreParseErrors) {
    // The inner server is destroyed at the end of its block, so this address names a port that its
    // server no longer listens on when the parser tries it.
    QUrl refused;
    {
        JTTesting::LoopbackHttpServer gone;
        refused = gone.url(QStringLiteral("/feed.xml"));
    }
    JTTesting::LoopbackHttpServer server;
    // The reply itself is complete and successful. Only the XML stops short, so this failure has
    // to come from the parser and not from the transfer.
    server.setBody("/truncated", "<r><a>", "application/xml");
    server.setCloseAtOnce("/dropped");
    // The body is well-formed, so only the status 500 can make this one fail.
    server.setBody("/error", "<r/>", "application/xml", 500);
    const QUrl urls[] = {server.url(QStringLiteral("/missing")),
                         refused,
                         server.url(QStringLiteral("/truncated")),
                         server.url(QStringLiteral("/dropped")),
                         server.url(QStringLiteral("/error")),
                         QUrl::fromLocalFile(testDataPath(QStringLiteral("no-such-file.xml"))),
                         QUrl(QStringLiteral("ftp://127.0.0.1/x.xml"))};
    for (const QUrl &url : urls) {
        RecordingDelegate delegate;
        JTXMLParser parser(url);
        parser.setDelegate(&delegate);
        EXPECT_FALSE(parser.parse()) << url.toString().toStdString();
        // Whatever goes wrong, be it transport, status, file, scheme or syntax, the delegate hears
        // of it exactly once, and the error carries the parser's own domain.
        EXPECT_EQ(delegate.events.count(QStringLiteral("error")), 1)
            << url.toString().toStdString();
        ASSERT_TRUE(parser.parserError().has_value());
        EXPECT_EQ(parser.parserError()->domain(), JTXMLParser::errorDomain);
    }
}

// A depth of 2 gives "<e><e></e></e>": balanced, so that depth is the only thing that can be wrong
// with the document.
QByteArray nested(int depth) {
    return QByteArray("<e>").repeated(depth) + QByteArray("</e>").repeated(depth);
}

// Both sides of the bound are checked: maximumDepth levels still parse, one more is an error. The
// markup run covers elements that are being collected instead of reported. There the delegate asks
// just once, on the outermost e, because inner starts are not reported while collecting.
TEST(JTXMLParser, NestingPastTheBoundIsAParseError) {
    for (const bool collectMarkup : {false, true}) {
        RecordingDelegate ok;
        if (collectMarkup) ok.markupElements.insert(QStringLiteral("e"));
        EXPECT_FALSE(eventsOf(nested(JTXMLParser::maximumDepth), ok).contains("error"));
        RecordingDelegate deep;
        if (collectMarkup) deep.markupElements.insert(QStringLiteral("e"));
        EXPECT_TRUE(eventsOf(nested(JTXMLParser::maximumDepth + 1), deep).contains("error"));
    }
}

TEST(JTXMLParser, LongParentChainFreesWithoutRecursion) {
    // A recursive release would overflow the stack on this chain; the
    // oldest element (the root of the chain) must be gone once the leaf is.
    JTXMLElementPtr leaf;
    // A weak pointer watches the oldest element without keeping it alive, so its expiry shows that
    // the whole chain was released.
    std::weak_ptr<JTXMLElement> root;
    for (int i = 0; i < 1000000; ++i) {
        // The old leaf is moved in as the parent of the new element, so each element is owned only
        // by its child and leaf owns the whole chain. A copy left elsewhere would keep part of the
        // chain alive.
        leaf = std::make_shared<JTXMLElement>(QStringLiteral("e"), QString(), QString(),
                                              QList<JTXMLAttribute>(), std::move(leaf));
        if (i == 0) root = leaf;
    }
    // Shows that the chain holds its root until the leaf goes; otherwise the check after the reset
    // would prove nothing.
    EXPECT_FALSE(root.expired());
    leaf.reset();
    EXPECT_TRUE(root.expired());
}

// Each entity from a1 to a9 repeats the one before it ten times, so &a9; stands for 1,000,000,000
// copies of "lol", or 3,000,000,000 characters, from a document of well under a kilobyte. The
// parser must report an error instead of expanding it.
TEST(JTXMLParser, EntityBombIsAParseErrorAndExternalEntitiesAreNotFetched) {
    QByteArray bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY a0 \"lol\">\n";
    for (int i = 1; i < 10; ++i)
        bomb += QStringLiteral("<!ENTITY a%1 \"%2\">\n")
                    .arg(i)
                    .arg(QStringLiteral("&a%1;").arg(i - 1).repeated(10))
                    .toUtf8();
    bomb += "]>\n<r>&a9;</r>";
    RecordingDelegate bombDelegate;
    bombDelegate.textElements.insert(QStringLiteral("r"));
    EXPECT_TRUE(eventsOf(bomb, bombDelegate).contains("error"));

    // The entity points to a server that is running and would answer. An empty request list
    // therefore shows that nothing was asked for, not that a fetch failed. Whether the document
    // itself parses is left open.
    JTTesting::LoopbackHttpServer server;
    server.setBody("/ext", "owned", "text/plain");
    const QByteArray external = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY ext SYSTEM \"" +
                                server.url(QStringLiteral("/ext")).toEncoded() +
                                "\">\n]>\n<r>&ext;</r>";
    RecordingDelegate externalDelegate;
    externalDelegate.textElements.insert(QStringLiteral("r"));
    const QStringList events = eventsOf(external, externalDelegate);
    EXPECT_FALSE(events.join('\n').contains(QStringLiteral("owned")));
    EXPECT_TRUE(server.requests().isEmpty());
}

// Covers an empty document, a missing end tag, a mismatched end tag, text after the root, a
// repeated attribute and an undeclared entity. Each must give a single error event, however the
// fault is found.
TEST(JTXMLParser, MalformedDocumentsStopWithOneError) {
    const char *documents[] = {
        "", "<r>", "<r></s>", "<a:b/>x", "<r a='1' a='2'/>", "<r>&bogus;</r>"};
    for (const char *xml : documents) {
        RecordingDelegate delegate;
        // Braces are needed here: with parentheses, C++ would read the line as the declaration of
        // a function taking a parameter named xml.
        JTXMLParser parser{QByteArray(xml)};
        parser.setDelegate(&delegate);
        EXPECT_FALSE(parser.parse()) << xml;
        EXPECT_EQ(delegate.events.count(QStringLiteral("error")), 1) << xml;
    }
}

TEST(JTXMLParser, BindsPrefixesForTheDelegate) {
    // The delegate binds namespaces while the parse is running. A binding made in an element's
    // start takes effect from its children on: rss itself is still reported without a namespace,
    // while channel is in R.
    struct Binder : RecordingDelegate {
        void xmlParserDidStartElement(JTXMLParser *parser, const JTXMLElementPtr &e) override {
            if (e->name() == QLatin1String("rss"))
                parser->setCurrentNamespaceURI(QStringLiteral("R"));
            // The URI comes first and the prefix second. The document does not declare p itself,
            // so p:i gets its namespace P from this call. The xml prefix needs no binding.
            if (e->name() == QLatin1String("channel"))
                parser->setNamespaceURIForPrefix(QStringLiteral("P"), QStringLiteral("p"));
            RecordingDelegate::xmlParserDidStartElement(parser, e);
        }
    } binder;
    EXPECT_EQ(eventsOf("<rss><channel><p:i xml:lang='en'/></channel></rss><!--after-->", binder),
              (QStringList{"doc", "<rss ns=-", "<channel ns=R",
                           "<p:i ns=P xml:lang{http://www.w3.org/XML/1998/namespace}=en", "</p:i>",
                           "</channel>", "</rss>", "comment:after", "/doc"}));
}

} // namespace

namespace {

// After the abort the only further event is the error: no end for stop, no start for after and no
// end of document.
TEST(JTXMLParser, AbortParsingStopsWithAnError) {
    struct Aborter : RecordingDelegate {
        qint64 line = 0;
        void xmlParserDidStartElement(JTXMLParser *parser, const JTXMLElementPtr &e) override {
            RecordingDelegate::xmlParserDidStartElement(parser, e);
            if (e->name() == QLatin1String("stop")) {
                // The line number is read inside the callback, while the parser stands at the stop
                // tag. Each of the two preceding line breaks adds one, giving 3.
                line = parser->lineNumber();
                parser->abortParsing();
            }
        }
    } aborter;
    JTXMLParser parser(QByteArray("<r>\n<a/>\n<stop/>\n<after/></r>"));
    parser.setDelegate(&aborter);
    EXPECT_FALSE(parser.parse());
    EXPECT_EQ(aborter.events, (QStringList{"doc", "<r ns=-", "chars:\n", "<a ns=-", "</a>",
                                           "chars:\n", "<stop ns=-", "error"}));
    ASSERT_TRUE(parser.parserError());
    EXPECT_EQ(parser.parserError()->code(), 512);
    EXPECT_EQ(aborter.line, 3);
    // The parser runs again from the start.
    RecordingDelegate again;
    // A second delegate takes over, so the events of the aborted run do not mix with those of the
    // new one. This run must also clear the earlier error.
    parser.setDelegate(&again);
    EXPECT_TRUE(parser.parse());
    EXPECT_FALSE(parser.parserError());
    EXPECT_TRUE(again.events.contains(QStringLiteral("<after ns=-")));
}

} // namespace

namespace {

// A document far larger than one read: it reaches the reader in many slices,
// which may cut names, references and text anywhere.
TEST(JTXMLParser, LargeDocumentsArriveInSlices) {
    // An entry takes about 106 bytes, so 2500 of them come to roughly 265,000, just above the
    // 262,144 asserted below. Shortening the entry or lowering the count can make that assertion
    // fail.
    QByteArray xml = "<?xml version=\"1.0\"?>\n<feed xmlns:j=\"J\">";
    for (int i = 0; i < 2500; ++i)
        xml += "<entry j:n=\"" + QByteArray::number(i) + "\"><title>T&#x41;&amp;" +
               QByteArray::number(i) +
               "</title><div><p class=\"c\">x &lt; y<br/></p></div><!--c--></entry>\n";
    xml += "</feed>\n";
    ASSERT_GT(xml.size(), 4 * 64 * 1024);
    auto configure = [](RecordingDelegate &d) {
        d.textElements = {QStringLiteral("title")};
        d.markupElements = {QStringLiteral("div")};
    };
    RecordingDelegate fromData;
    configure(fromData);
    // The in-memory parse serves as the reference. In entry 0 the title is collected as "TA&0", so
    // a character reference or entity cut by a slice would show up as a difference.
    const QStringList expected = eventsOf(xml, fromData);
    ASSERT_FALSE(expected.contains(QStringLiteral("error")));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("large.xml")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(xml);
    // Closing flushes the text to disk before the parser opens the file by name.
    file.close();
    JTTesting::LoopbackHttpServer server;
    server.setBody("/large.xml", xml, "application/xml");
    for (const QUrl &url :
         {QUrl::fromLocalFile(file.fileName()), server.url(QStringLiteral("/large.xml"))}) {
        RecordingDelegate delegate;
        configure(delegate);
        JTXMLParser parser(url);
        parser.setDelegate(&delegate);
        EXPECT_TRUE(parser.parse()) << url.toString().toStdString();
        EXPECT_EQ(delegate.events, expected) << url.toString().toStdString();
    }
}

} // namespace
