// Test support for engines: the acceptance routine every engine passes on
// every bench volume. Given the engine's run as a function, it takes the
// manifest and the tools' opinion of the volume, runs the engine on a copy,
// verifies it, runs it again (a second run should find little to do and
// must keep the volume sound), and then aborts runs at seeded points, each
// abort followed by a verify and a completed run that is verified too.
#pragma once

#include "move_metrics.h"
#include "volume_verifier.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine_bench {

// Runs the engine on the image file, stopping after `abort_after` moved
// extents (0: runs to the end). Answers the extents moved, or -1 with a
// message in `error`.
using RunStep =
    std::function<int64_t(const std::string &image, uint64_t abort_after, std::string *error)>;

struct AcceptanceOptions {
    // Seeds of the abort points; KORVANE_ENGINE_SOAK=N adds N more.
    std::vector<uint32_t> abort_seeds = {1, 2};
    VerifyOptions verify;
    // Where the copies go (a temporary folder of the caller).
    std::string work_dir;
    // Block-mover flags of the replayed move log: the verify flag the run used.
    uint32_t replay_flags = 0;
};

struct AcceptanceReport {
    std::vector<std::string> problems;
    int64_t first_moves = 0;         // extents the first run moved
    int64_t second_moves = 0;        // extents the second run moved
    uint64_t moved_bytes = 0;        // file blocks the first run moved, in bytes
    uint64_t second_moved_bytes = 0; // and the second run
    size_t log_runs = 0;             // runs of the first run's move log
    double replay_seconds = 0;       // the log replayed with the raw block mover
    VolumeManifest before, after;
    bool ok() const { return problems.empty(); }
    std::string text() const;
};

AcceptanceReport run_acceptance(const std::string &image, const RunStep &run,
                                const AcceptanceOptions &options);

} // namespace engine_bench
