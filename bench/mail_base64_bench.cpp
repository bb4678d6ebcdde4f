// The mail layer's base64 against OpenSSL's: a message with one 32 MiB
// attachment against EVP_EncodeBlock of the same bytes, and decoding that
// attachment's text against EVP_DecodeBlock. Our calls answer new buffers,
// so the OpenSSL side gets a new output buffer each time too: fresh pages
// cost as much as the encoding on some machines.
#include "JTApp/JTCrypto.h"
#include "JTMail/JTMimeMessage.h"

#include <QByteArray>
#include <QString>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <random>

namespace {

constexpr qsizetype attachmentSize = 32 * 1024 * 1024;

const QByteArray &attachment() {
    static const QByteArray bytes = [] {
        QByteArray b(attachmentSize, Qt::Uninitialized);
        std::mt19937 random(42);
        for (char &c : b) c = char(random());
        return b;
    }();
    return bytes;
}

void BM_MessageWithAttachment(benchmark::State &state) {
    for (auto _ : state) {
        JTMimeMessage message;
        message.addBase64PartHeaders(attachment(),
                                     QStringLiteral("Content-Type: application/octet-stream\r\n"));
        const QByteArray bytes = message.message();
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.SetBytesProcessed(state.iterations() * attachmentSize);
}
BENCHMARK(BM_MessageWithAttachment)->Unit(benchmark::kMillisecond);

void BM_EVPEncodeBlock(benchmark::State &state) {
    for (auto _ : state) {
        QByteArray out(attachmentSize / 3 * 4 + 8, Qt::Uninitialized);
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                      reinterpret_cast<const unsigned char *>(attachment().data()),
                                      int(attachmentSize));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * attachmentSize);
}
BENCHMARK(BM_EVPEncodeBlock)->Unit(benchmark::kMillisecond);

// The attachment as a message carries it: lines of 68 with CRLF.
const QString &mimeText() {
    static const QString text = JTCrypto::mimeBase64(attachment());
    return text;
}

void BM_DataWithBase64(benchmark::State &state) {
    const QString &text = mimeText();
    for (auto _ : state) {
        const QByteArray bytes = JTCrypto::dataWithBase64(text);
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.SetBytesProcessed(state.iterations() * attachmentSize);
}
BENCHMARK(BM_DataWithBase64)->Unit(benchmark::kMillisecond);

// EVP_DecodeBlock takes no line breaks: it gets the text unwrapped.
void BM_EVPDecodeBlock(benchmark::State &state) {
    const QByteArray flat = attachment().toBase64();
    for (auto _ : state) {
        QByteArray out(flat.size() / 4 * 3 + 3, Qt::Uninitialized);
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                      reinterpret_cast<const unsigned char *>(flat.constData()),
                                      int(flat.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * attachmentSize);
}
BENCHMARK(BM_EVPDecodeBlock)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
