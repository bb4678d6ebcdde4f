// The engine bench's volumes built, and the manifest of an aged volume (every fork and attribute
// read through the library and hashed) against reading the same extents
// with pread and hashing them with SHA-256. KORVANE_BENCH_SCALE sets the
// volume's scale (48 MiB of volume per step; 43 gives a 2 GiB volume).
#include "bench_volumes.h"
#include "fixture_support.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// Compares two ways of hashing all the fork and attribute data of one generated volume, and
// separately times building the volumes themselves. The shared fixture writes the image once and
// takes a manifest of it, which supplies the extents, block size and byte total used later. One
// benchmark reopens the image and retakes the manifest in each iteration; the other follows the
// saved extents with plain reads. Both divide by the same byte total, so their throughputs compare
// directly.
struct Aged {
    hfs_test::TempDir dir;
    std::string path;
    uint64_t bytes = 0; // fork bytes the manifest hashes
    engine_bench::VolumeManifest manifest;
    Aged() {
        const char *scale = std::getenv("KORVANE_BENCH_SCALE");
        path = dir.path() + "/aged.img";
        std::string error;
        // An unset variable gives scale 4, about 192 MiB at 48 MiB a step. A failed build aborts,
        // since no benchmark can run without the image.
        if (!engine_bench::write_bench_volume("aged", 1, path, &error,
                                              scale ? unsigned(std::atoi(scale)) : 4))
            std::abort();
        engine_bench::OpenImage open(path, "r");
        manifest = engine_bench::take_manifest(open.volume());
        for (const auto &[cnid, item] : manifest.items) {
            bytes += item.data.size + item.rsrc.size;
            for (const auto &[name, a] : item.attributes) bytes += a.size;
        }
    }
};

Aged &aged() {
    // Built on the first call and kept until exit; callers fetch it before their timed loop, so
    // the build is not measured.
    static Aged a;
    return a;
}

void BM_Manifest(benchmark::State &state) {
    Aged &a = aged();
    for (auto _ : state) {
        engine_bench::OpenImage open(a.path, "r");
        engine_bench::VolumeManifest m = engine_bench::take_manifest(open.volume());
        benchmark::DoNotOptimize(m.items.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * a.bytes));
}
BENCHMARK(BM_Manifest)->Unit(benchmark::kMillisecond);

void BM_PreadSha256(benchmark::State &state) {
    Aged &a = aged();
    // Held in 64 bits so that block number times block size is computed in 64 bits and offsets
    // past 4 GiB do not wrap.
    const uint64_t bs = a.manifest.block_size;
    std::string buffer(1 << 20, '\0');
    for (auto _ : state) {
        int fd = open(a.path.c_str(), O_RDONLY);
        for (const auto &[cnid, item] : a.manifest.items) {
            auto hash = [&](const engine_bench::ForkManifest &f) {
                std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
                EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
                // Counts down the fork's logical size, so the unused tail of its last block is not
                // hashed.
                uint64_t left = f.size;
                for (const auto &e : f.extents) {
                    for (uint64_t at = 0; at < uint64_t(e.blockCount) * bs && left;) {
                        // With 4096-byte blocks, a 300-block extent wholly in use is 1228800
                        // bytes: one read of 1048576, then one of 180224.
                        uint64_t n = std::min<uint64_t>(
                            {left, buffer.size(), uint64_t(e.blockCount) * bs - at});
                        // A short read aborts as an error does, because the digest would otherwise
                        // cover stale buffer bytes.
                        if (pread(fd, buffer.data(), n, off_t(e.startBlock * bs + at)) !=
                            ssize_t(n))
                            std::abort();
                        EVP_DigestUpdate(ctx.get(), buffer.data(), n);
                        at += n;
                        left -= n;
                    }
                }
                unsigned char md[EVP_MAX_MD_SIZE];
                unsigned len = 0;
                EVP_DigestFinal_ex(ctx.get(), md, &len);
                benchmark::DoNotOptimize(md[0]);
            };
            hash(item.data);
            hash(item.rsrc);
            for (const auto &[name, f] : item.attributes) hash(f);
        }
        close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * a.bytes));
}
BENCHMARK(BM_PreadSha256)->Unit(benchmark::kMillisecond);

// The standard bench set at scale 1, every volume built and aged.
void BM_StandardSet(benchmark::State &state) {
    for (auto _ : state) {
        // Made anew in each iteration, so its setup and removal count in the measured time.
        hfs_test::TempDir dir;
        for (const std::string &name : engine_bench::bench_volume_names()) {
            std::string error;
            if (!engine_bench::write_bench_volume(name, 1, dir.path() + "/" + name + ".img",
                                                  &error))
                std::abort();
        }
    }
}
BENCHMARK(BM_StandardSet)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
