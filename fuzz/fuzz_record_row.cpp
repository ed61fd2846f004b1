// The player's decoding of a recording's rows on any bytes: never a crash, a leak or
// undefined behaviour; a row that decodes is one that the same codec writes again byte for
// byte.
//
// Input: one byte choosing the recordable type (modulo their number: the built-in ones and
// the example's frame), then the row's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nb/record.hpp>

#include "frame_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<nb::record::StreamType> types = [] {
        nb::record::registerType<pipeline::Frame>("frame");
        return nb::record::streamTypes();
    }();
    if (size == 0)
        return 0;
    const nb::record::StreamType& type = types[data[0] % types.size()];
    std::string detail;
    const std::shared_ptr<nb::MessageBase> msg =
        nb::record::decodeRow(type, data + 1, size - 1, detail);
    if (msg == nullptr) {
        if (detail.empty())
            std::abort();  // a refusal always says why
        return 0;
    }
    if (msg->typeName() != type.typeName)
        std::abort();
    nb::net::Encoder out;
    out.resetFor(msg);
    type.encode(*msg, out);
    if (out.bytes() != std::string(reinterpret_cast<const char*>(data + 1), size - 1))
        std::abort();
    return 0;
}
