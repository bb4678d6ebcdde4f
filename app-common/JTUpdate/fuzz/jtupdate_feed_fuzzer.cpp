// Fuzzes the feed path: the kind sniffer, then the three updater steps, with
// machine-model patterns taken from the input's first line.
// Run: jtupdate_feed_fuzzer -max_total_time=600 CORPUS app-common/JTUpdate/tests/data
#include "JTUpdate/JTMachineModelChecker.h"
#include "JTUpdate/JTUpdateXMLIdentifier.h"
#include "JTUpdate/JTUpdater.h"

#include <cstddef>
#include <cstdint>

namespace {
void silence(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool quiet = (qInstallMessageHandler(silence), true);
    (void)quiet;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const qsizetype newline = bytes.indexOf('\n');
    const QByteArray firstLine = newline < 0 ? bytes : bytes.left(newline);
    const QStringList patterns = QString::fromUtf8(firstLine.left(512)).split(QLatin1Char('|'));
    JTMachineModelChecker::isMachineInModelsDefaultingTo(QStringLiteral("MacBookPro11,1"), patterns,
                                                         false);

    JTUpdater updater(QStringLiteral("com.veltrane.Korvane"),
                      JTVersion::versionFromString(QStringLiteral("5.0")));
    switch (JTUpdateXMLIdentifier::identifier().kindOfData(bytes)) {
    case 1:
        updater.JTU_processMacPADData(bytes);
        break;
    case 2:
    case 3:
        updater.JTU_processRSS(bytes);
        break;
    case 4:
        updater.JTU_processAtom(bytes);
        break;
    default:
        break;
    }
    // Every step on every input, whatever its kind.
    updater.JTU_processRSS(bytes);
    updater.JTU_processAtom(bytes);
    updater.JTU_processMacPADData(bytes);
    if (updater.latestVersion()) (void)updater.latestVersion()->stringValue();
    return 0;
}
