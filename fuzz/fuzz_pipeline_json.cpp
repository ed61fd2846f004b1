// The JSON pipeline description as outside input: building it either gives a tree whose
// description builds the same tree again, or throws std::invalid_argument. Anything else
// that leaves buildPipeline (another exception, a crash, a leak) is a finding.
//
// Documents that name "libraries" are skipped: loading whatever shared object of this
// machine a mutation happens to name is not what is fuzzed here.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_pipeline_nodes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string document(reinterpret_cast<const char*>(data), size);
    if (document.find("librar") != std::string::npos)
        return 0;
    // Documents only: the line form has a fuzzer of its own.
    const std::size_t first = document.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos || document[first] != '{')
        return 0;
    fuzzing::buildAndRoundTrip(document);
    return 0;
}
