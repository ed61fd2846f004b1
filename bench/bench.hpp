#pragma once

// Shared pieces of the benchmark program. Benchmarks are named "Figure/variant" (with
// their arguments appended by Google Benchmark); the variant "ours.*" is the library, the
// others are the reference rows measured in the same run ("limit", "alt.*").

#include <string>

namespace bench {

/// Declares that `ours` must take at most `maxRatio` times as long as `reference`.
bool ratioTarget(const std::string& figure, const std::string& ours, const std::string& reference,
                 double maxRatio);

/// Declares that `ours` must be at least `minSpeedup` times as fast as `reference`.
bool speedupTarget(const std::string& figure, const std::string& ours, const std::string& reference,
                   double minSpeedup);

}  // namespace bench
