// Throughput of the feed scanners against one bare QXmlStreamReader pass
// (every token and attribute read) over the same bytes.
#include "JTUpdate/JTUpdateAtomScanner.h"
#include "JTUpdate/JTUpdateRSSScanner.h"

#include <QXmlStreamReader>
#include <benchmark/benchmark.h>

namespace {

// Builds an RSS and an Atom feed of 20,000 entries in memory and times two passes over each: a
// plain XML read as the baseline, then a scan for this bundle's most recent update. Both feeds
// carry this identifier in every entry, so no entry drops out for belonging to another bundle.
// Each feed is made on first use and kept in a static, and both passes report their rate over its
// size, so the two figures compare directly.
const QString bundleID = QStringLiteral("com.veltrane.Korvane");

// 20 000 items, each with an enclosure carrying the update attributes.
const QByteArray &rssFeed() {
    static const QByteArray feed = [] {
        QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                         "xmlns:jtu=\"http://www.veltrane.com/2006/jtupdate\"><channel>"
                         "<title>Korvane updates</title>\n";
        // The &amp; makes the reader resolve an entity in every description.
        const QByteArray text =
            QByteArray("Moves files in class order, compacts free space and keeps the "
                       "catalog tidy &amp; small. ")
                .repeated(3);
        for (int i = 0; i < 20000; ++i) {
            // Versions rise with i and never repeat: 5.0 for i = 0, 17.345 for 12345 and 24.999
            // for the last item.
            const QByteArray v =
                QByteArray::number(5 + i / 1000) + '.' + QByteArray::number(i % 1000);
            // Only the version differs between items, in the title, the URL and jtu:version.
            // jtu:bundle has to equal bundleID, or the scan would be asked for a bundle the feed
            // does not name.
            out +=
                "<item><title>Korvane " + v + "</title><description>" + text +
                "</description><pubDate>Sat, 12 Dec 2026 10:00:00 GMT</pubDate>"
                "<enclosure url=\"http://example.com/Korvane-" +
                v +
                ".zip\" length=\"12345678\" type=\"application/zip\" "
                "jtu:bundle=\"com.veltrane.Korvane\" jtu:version=\"" +
                v +
                "\" jtu:minimumSystemVersion=\"10.9\" jtu:critical=\"no\" "
                "jtu:sendAuthData=\"no\" jtu:modelsExcluded=\"^PowerMac|^iMac[0-4],\"/></item>\n";
        }
        out += "</channel></rss>\n";
        return out;
    }();
    return feed;
}

// Entries whose content is XHTML collected as markup.
const QByteArray &atomFeed() {
    static const QByteArray feed = [] {
        QByteArray out =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed "
            "xmlns=\"http://www.w3.org/2005/Atom\" "
            "xmlns:jtu=\"http://www.veltrane.com/2006/jtupdate\"><title>Korvane</title>\n";
        // Mixes nested elements, an empty one, and entities in both text and an attribute value,
        // so that collecting the markup meets each of these.
        const QByteArray xhtml =
            "<div xmlns=\"http://www.w3.org/1999/xhtml\"><h2>What's new</h2><ul>"
            "<li>Faster <b>moves</b> of <i>large</i> files &amp; folders</li>"
            "<li>See <a href=\"http://example.com/notes?a=1&amp;b=2\">the notes</a></li>"
            "<li>Fixed a <code>&lt;crash&gt;</code> on <em>wrapped</em> volumes<br/></li>"
            "</ul><p>Thanks for using Korvane.</p></div>";
        for (int i = 0; i < 20000; ++i) {
            // The same numbering as in the RSS feed, so both scans choose among the same 20,000
            // versions.
            const QByteArray v =
                QByteArray::number(5 + i / 1000) + '.' + QByteArray::number(i % 1000);
            // The update data sits on a jtu:link element with unprefixed attributes, where the RSS
            // feed has prefixed ones on its enclosure.
            out += "<entry><title>Korvane " + v +
                   "</title><updated>2026-12-12T10:00:00Z</updated>"
                   "<content type=\"xhtml\">" +
                   xhtml +
                   "</content>"
                   "<jtu:link jtu-version=\"1\" rel=\"enclosure\" bundle=\"com.veltrane.Korvane\" "
                   "version=\"" +
                   v + "\" href=\"http://example.com/Korvane-" + v +
                   ".zip\" minimumSystemVersion=\"10.9\"/></entry>\n";
        }
        out += "</feed>\n";
        return out;
    }();
    return feed;
}

// The caller passes the finished feed, so building it is never part of the time measured here.
void bareReaderPass(benchmark::State &state, const QByteArray &data) {
    for (auto _ : state) {
        QXmlStreamReader reader(data);
        // Prefixes are not resolved to namespace URIs; a name such as jtu:link is read as it is
        // written.
        reader.setNamespaceProcessing(false);
        qsizetype total = 0;
        while (!reader.atEnd()) {
            reader.readNext();
            // Adding up the sizes makes the loop fetch each name, text and attribute, and gives
            // DoNotOptimize a result that depends on all of them.
            total += reader.qualifiedName().size() + reader.text().size();
            for (const QXmlStreamAttribute &a : reader.attributes())
                total += a.qualifiedName().size() + a.value().size();
        }
        // atEnd also turns true on a parse error, so a malformed feed would end the loop early and
        // look fast; this tells the two apart.
        if (reader.hasError()) state.SkipWithError("reader error");
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.counters["MB"] = double(data.size()) / 1e6;
}

void BM_RSSBareReader(benchmark::State &state) {
    bareReaderPass(state, rssFeed());
}

void BM_RSSScan(benchmark::State &state) {
    for (auto _ : state) {
        // A new scanner for each pass, so none starts with the results of the one before; its
        // construction is timed with the scan.
        JTUpdateRSSScanner scanner(rssFeed());
        scanner.setIgnoresPreReleaseSoftware(true);
        // The most recent update is asked for only after a scan that succeeded. Either one failing
        // ends the benchmark with an error instead of a figure.
        if (!scanner.scanForUpdatesForBundleWithIdentifier(bundleID) || !scanner.mostRecentUpdate())
            state.SkipWithError("no update found");
    }
    state.SetBytesProcessed(state.iterations() * rssFeed().size());
}

void BM_AtomBareReader(benchmark::State &state) {
    bareReaderPass(state, atomFeed());
}

void BM_AtomScan(benchmark::State &state) {
    for (auto _ : state) {
        JTUpdateAtomScanner scanner(atomFeed());
        scanner.setIgnoresPreReleaseSoftware(true);
        // Also confirms that the link elements were recognised, as nothing else in an entry names
        // the bundle.
        if (!scanner.scanForUpdatesForBundleWithIdentifier(bundleID) || !scanner.mostRecentUpdate())
            state.SkipWithError("no update found");
    }
    state.SetBytesProcessed(state.iterations() * atomFeed().size());
}

// Each bare pass is registered ahead of its scan. Benchmarks run in this order, so in a full run
// the feed already exists when the scan asks for it inside its timed loop.
BENCHMARK(BM_RSSBareReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RSSScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomBareReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomScan)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
