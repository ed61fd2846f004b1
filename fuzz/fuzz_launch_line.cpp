// The one-line pipeline form as outside input: building it either gives a tree whose
// description builds the same tree again, or throws std::invalid_argument. Anything else
// that leaves buildPipeline (another exception, a crash, a leak) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_pipeline_nodes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    // A '{' first makes it a JSON document, which the other fuzzer covers.
    const std::size_t first = line.find_first_not_of(" \t\n\r\f\v");
    if (first != std::string::npos && line[first] == '{')
        return 0;
    fuzzing::buildAndRoundTrip(line);
    return 0;
}
