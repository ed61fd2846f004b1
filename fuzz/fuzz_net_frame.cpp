// The subscriber's frame check and the codecs' decode on any bytes: never a crash, a
// leak or undefined behaviour; a frame that passes decodes to a value whose encoding is
// the payload it came from.
//
// Input: one byte choosing the message type (its low 7 bits) and whether a good head is put
// in front (its top bit, so that the codec's decode is reached at once), one byte of cut
// positions' count, then the cuts (one byte each, offsets into the rest), then the bytes
// of the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nb/net.hpp>

#include "frame_codec.hpp"

namespace {

struct Plain {  // no padding: every byte of it is a byte of the payload
    std::int32_t a;
    float b;
};

}  // namespace

NB_DECLARE_TYPE_NAME(Plain);
template <>
struct nb::TypeName<std::vector<std::uint16_t>> {
    static std::string name() { return "std::vector<std::uint16_t>"; }
};

namespace {

template <typename T>
void check(const std::vector<std::string>& parts, bool withHead) {
    std::vector<std::string> frame = parts;
    if (withHead) {
        std::uint64_t size = 0;
        for (const auto& part : parts)
            size += part.size();
        frame.insert(frame.begin(), nb::net::frameHead("t", nb::TypeName<T>::name(),
                                                       nb::net::Codec<T>::version, 1, 2, size));
        // The head and the payload's first bytes share a part, as a publisher sends them.
        if (frame.size() > 1) {
            frame[0] += frame[1];
            frame.erase(frame.begin() + 1);
        }
    }
    std::vector<nb::net::Decoder::Piece> pieces;
    for (const auto& part : frame)
        pieces.push_back({part.data(), part.size()});
    nb::net::FrameHeader header;
    std::shared_ptr<nb::MessageBase> message;
    std::string detail;
    const nb::net::FrameFault fault = nb::net::checkFrame(
        pieces.data(), pieces.size(), nb::TypeName<T>::name(), nb::net::Codec<T>::version,
        &nb::net::detail::decodeMessage<T>, header, message, detail);
    if ((fault == nb::net::FrameFault::None) != (message != nullptr))
        std::abort();
    if (message == nullptr)
        return;
    // The value encodes back to the payload it was decoded from.
    const T& value = static_cast<nb::Message<T>&>(*message).payload();
    nb::net::Encoder out;
    nb::net::Codec<T>::encode(value, out);
    std::string payload;
    for (const auto& part : frame)
        payload += part;
    if (out.size() != header.payloadSize ||
        payload.compare(payload.size() - out.size(), out.size(), out.bytes()) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t mode = data[0];
    std::size_t cuts = data[1] % 8;
    std::size_t at = 2;
    std::vector<std::size_t> offsets;
    while (cuts-- > 0 && at < size)
        offsets.push_back(data[at++]);
    const std::string bytes(reinterpret_cast<const char*>(data + at), size - at);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t cut : offsets) {
        cut = std::min(std::max(cut, from), bytes.size());
        parts.push_back(bytes.substr(from, cut - from));
        from = cut;
    }
    parts.push_back(bytes.substr(from));
    const bool withHead = (mode & 0x80) != 0;
    switch ((mode & 0x7f) % 8) {
        case 0:
            check<int>(parts, withHead);
            break;
        case 1:
            check<bool>(parts, withHead);
            break;
        case 2:
            check<std::string>(parts, withHead);
            break;
        case 3:
            check<std::vector<std::uint16_t>>(parts, withHead);
            break;
        case 4:
            check<Plain>(parts, withHead);
            break;
        case 5:
            check<pipeline::Frame>(parts, withHead);
            break;
        case 7:
            check<nb::Image>(parts, withHead);
            break;
        default:
            check<double>(parts, withHead);
            break;
    }
    return 0;
}
