/*
 * Puts an engine through a sequence of runs and gathers what goes wrong as lines of text.
 * run_acceptance takes a baseline of the image, then lets the engine loose on copies only, and
 * every verification compares with that one baseline. Problems the verifier finds are recorded and
 * the sequence goes on, while a baseline error or a failed first run ends it.
 */
#include "engine_acceptance.h"

#include "bench_volumes.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace engine_bench {

std::string AcceptanceReport::text() const {
    std::string s;
    for (const auto &p : problems) s += p + "\n";
    return s;
}

namespace {

void note(AcceptanceReport *r, const std::string &stage, const std::vector<std::string> &found) {
    for (const auto &p : found) r->problems.push_back(stage + ": " + p);
}

// Runs and verifies; false when the run itself failed.
bool run_and_verify(AcceptanceReport *r, const std::string &stage, const std::string &image,
                    const RunStep &run, uint64_t abort_after, const Baseline &base,
                    const VerifyOptions &options, int64_t *moves, Verdict *verdict) {
    std::string error;
    *moves = run(image, abort_after, &error);
    // A failed run skips verification and leaves verdict as it was, so callers read it only after
    // true. Problems found by the verifier still return true.
    if (*moves < 0) {
        r->problems.push_back(stage + ": the run failed: " + error);
        return false;
    }
    *verdict = verify_image(image, base.manifest, base.tools, options);
    note(r, stage, verdict->problems);
    return true;
}

} // namespace

AcceptanceReport run_acceptance(const std::string &image, const RunStep &run,
                                const AcceptanceOptions &options) {
    AcceptanceReport r;
    const Baseline base = take_baseline(image, options.verify);
    if (!base.error.empty()) {
        r.problems.push_back("before: " + base.error);
        return r;
    }
    note(&r, "before", base.manifest.problems);
    r.before = base.manifest;
    const std::string work = options.work_dir + "/acceptance.img";
    if (!copy_image(image, work)) {
        r.problems.push_back("cannot copy the image to " + work);
        return r;
    }
    Verdict verdict;
    if (!run_and_verify(&r, "first run", work, run, 0, base, options.verify, &r.first_moves,
                        &verdict))
        return r;
    r.after = verdict.manifest;
    r.moved_bytes = moved_bytes(base.manifest, verdict.manifest);
    {
        // The floor: the same blocks moved by the raw block mover.
        const std::vector<BlockMove> log = move_log(base.manifest, verdict.manifest);
        const std::string replay = options.work_dir + "/replay.img";
        std::string error;
        r.log_runs = log.size();
        // Replays on a fresh copy of the original, since the log's moves start from the layout
        // before the first run.
        if (!copy_image(image, replay) ||
            replay_moves(replay, log, base.manifest.block_size, options.replay_flags,
                         &r.replay_seconds, &error) != 0)
            r.problems.push_back("replay of the move log failed: " + error);
        std::remove(replay.c_str());
    }
    // Works on the image the first run left, so its moved bytes are measured against r.after and
    // not the baseline.
    if (run_and_verify(&r, "second run", work, run, 0, base, options.verify, &r.second_moves,
                       &verdict))
        r.second_moved_bytes = moved_bytes(r.after, verdict.manifest);

    std::vector<uint32_t> seeds = options.abort_seeds;
    // A value of 3 adds seeds 1000, 1001 and 1002; text that is not a number gives 0 from atoi and
    // adds none.
    if (const char *soak = std::getenv("KORVANE_ENGINE_SOAK"))
        for (uint32_t i = 0, n = uint32_t(std::atoi(soak)); i < n; i++) seeds.push_back(1000 + i);
    const uint64_t span = uint64_t(std::max<int64_t>(r.first_moves, 1));
    for (uint32_t seed : seeds) {
        std::mt19937 rng(seed);
        // Starts at 1 because 0 would mean a run to the end. With 40 first moves the point falls
        // in 1 to 40; span is at least 1, so the modulo never divides by zero.
        const uint64_t at = 1 + rng() % span;
        const std::string stage =
            "abort after " + std::to_string(at) + " (seed " + std::to_string(seed) + ")";
        if (!copy_image(image, work)) {
            r.problems.push_back("cannot copy the image to " + work);
            return r;
        }
        int64_t moves = 0;
        if (!run_and_verify(&r, stage, work, run, at, base, options.verify, &moves, &verdict))
            continue;
        // Carries on from the image the abort left, with no new copy in between.
        run_and_verify(&r, stage + ", then completed", work, run, 0, base, options.verify, &moves,
                       &verdict);
    }
    return r;
}

} // namespace engine_bench
