// What travels on the wire: the payload's encoder and decoder, and the frame's head.

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "nb/net.hpp"
#include "wire.hpp"

namespace nb::net {

// Turns a message into payload bytes and back, and builds and checks the head that stands before
// the payload. An Encoder gathers small runs by copying and large ones by reference, and a Decoder
// reads values across the pieces a frame arrived in. A head is the topic, a zero byte, the magic,
// the type name with its length, the codec version, the run, the sequence, the payload size and
// the origin time, with its numbers little-endian. quickCheck compares the stretch from magic to
// version in one go, while checkFrame parses field by field and names the fault. Both decode only
// once the announced payload size matches what arrived.
DecodeError::~DecodeError() = default;

// --- Encoder ------------------------------------------------------------------------------

Encoder::Encoder(std::shared_ptr<const void> keepAlive) : keepAlive_(std::move(keepAlive)) {}

void Encoder::append(const void* data, std::size_t size) {
    if (size == 0)
        return;
    copied_.append(static_cast<const char*>(data), size);
    size_ += size;
}

// Without an owner nothing would keep the bytes alive, so they are copied at once; short runs are
// copied too. Otherwise only the pointer is stored, and the bytes must stay unchanged until the
// encoder's output has been used.
void Encoder::lend(const void* data, std::size_t size, std::shared_ptr<const void> owner) {
    if (owner == nullptr || size < kLendThreshold) {
        append(data, size);
        return;
    }
    // The offset records how many copied bytes come before this block. Append 3 bytes, lend a
    // large block, append 2 more: the offset is 3, and bytes() puts out 3 copied bytes, the block,
    // then the last 2.
    blocks_.push_back(Block{data, size, std::move(owner), copied_.size()});
    size_ += size;
}

// Takes the shared ownership late: after resetFor only the address of the caller's pointer is
// known, and the first call here copies it. Though const, that call changes two members, so two
// threads must not make it at once.
const std::shared_ptr<const void>& Encoder::keepAlive() const {
    if (message_ != nullptr) {
        keepAlive_ = *message_;
        message_ = nullptr;
    }
    return keepAlive_;
}

// Keeps the address of msg, not a share in it, so that shared_ptr must itself outlive the next
// keepAlive() or reset. The reset has to come first, because it clears message_.
void Encoder::resetFor(const std::shared_ptr<MessageBase>& msg) {
    reset();
    message_ = &msg;
}

void Encoder::reset(std::shared_ptr<const void> keepAlive) {
    keepAlive_ = std::move(keepAlive);
    message_ = nullptr;
    copied_.clear();
    blocks_.clear();
    size_ = 0;
}

std::string Encoder::bytes() const {
    std::string all;
    all.reserve(size_);
    std::size_t copiedAt = 0;
    for (const Block& block : blocks_) {
        all.append(copied_, copiedAt, block.offset - copiedAt);
        all.append(static_cast<const char*>(block.data), block.size);
        copiedAt = block.offset;
    }
    // Whatever was copied after the last block. With nothing left, copiedAt equals the size, which
    // append accepts and adds nothing.
    all.append(copied_, copiedAt, std::string::npos);
    return all;
}

// --- Decoder ------------------------------------------------------------------------------

Decoder::Decoder(const Piece* pieces, std::size_t count) : pieces_(pieces), count_(count) {
    for (std::size_t i = 0; i < count; ++i)
        remaining_ += pieces[i].size;
}

// pieces_ points at this object's own single_, so a memberwise copy would still refer to the
// original.
Decoder::Decoder(const void* data, std::size_t size)
    : single_{data, size}, pieces_(&single_), count_(1), remaining_(size) {}

void Decoder::read(void* out, std::size_t size) {
    // Checked before anything is copied, so a failed read leaves the position as it was, and the
    // loop below cannot run past the last piece. checkFrame recognises this error by its first
    // word, "truncated".
    if (size > remaining_) {
        throw DecodeError("truncated payload: " + std::to_string(size) + " bytes wanted, " +
                          std::to_string(remaining_) + " left");
    }
    auto* to = static_cast<char*>(out);
    remaining_ -= size;
    while (size > 0) {
        const Piece& piece = pieces_[index_];
        // A value may straddle pieces. With pieces of 3 and 5 bytes, a read of 4 takes 3 from the
        // first and 1 from the second, leaving index_ 1 and offset_ 1.
        const std::size_t n = std::min(size, piece.size - offset_);
        std::memcpy(to, static_cast<const char*>(piece.data) + offset_, n);
        to += n;
        size -= n;
        offset_ += n;
        if (offset_ == piece.size) {
            ++index_;
            offset_ = 0;
        }
    }
    // Skip empty pieces, so that the next read starts on bytes.
    while (index_ < count_ && offset_ == pieces_[index_].size) {
        ++index_;
        offset_ = 0;
    }
}

// Call after the last read: bytes left over mean that the payload and the codec disagree.
// checkFrame relies on the text starting with "oversized".
void Decoder::finish() const {
    if (remaining_ != 0)
        throw DecodeError("oversized payload: " + std::to_string(remaining_) + " bytes left");
}

// --- frames ---------------------------------------------------------------------------------

const char* toText(FrameFault fault) {
    switch (fault) {
        case FrameFault::None:
            return "";
        case FrameFault::Garbage:
            return "garbage";
        case FrameFault::OtherType:
            return "another type";
        case FrameFault::OtherVersion:
            return "another version";
        case FrameFault::Truncated:
            return "truncated payload";
        case FrameFault::Oversized:
            return "oversized payload";
        case FrameFault::BadPayload:
            return "bad payload";
    }
    return "?";
}

namespace detail {

namespace {

// Lowest byte first, whatever the machine's own order: 0x0102 in 4 bytes becomes 02 01 00 00. More
// than 8 bytes would shift beyond the value's width.
void putLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t getLittle(const unsigned char* in, int bytes) {
    return loadLittle(in, bytes);
}

}  // namespace

// The part of a head that stays the same for one topic, type, version and run; appendHeadTail adds
// what differs between frames. It checks nothing itself: frameHead refuses a zero byte in the
// topic and an overlong type name.
std::string headPrefix(const std::string& topic, const std::string& typeName,
                       std::uint32_t codecVersion, std::uint64_t run) {
    std::string head = topic;
    head.push_back('\0');
    head.append(kMagic, sizeof kMagic);
    // The length has a single byte, so a name of 256 bytes would be written as length 0.
    head.push_back(static_cast<char>(typeName.size()));
    head.append(typeName);
    putLittle(head, codecVersion, 4);
    putLittle(head, run, 8);
    return head;
}

void appendHeadTail(std::string& head, std::uint64_t sequence, std::uint64_t payloadSize,
                    long long originUs) {
    putLittle(head, sequence, 8);
    putLittle(head, payloadSize, 8);
    // The cast keeps the bit pattern, so a negative time comes back unchanged when the reader
    // casts it to long long.
    putLittle(head, static_cast<std::uint64_t>(originUs), 8);
}

// Accepts a frame whose bytes after the topic equal expected, which runs from the magic through
// the codec version. False comes without a reason, and run, sequence and payload may already be
// written by then, so use the outputs only on true. The payload array needs room for count pieces.
bool quickCheck(const Decoder::Piece* parts, std::size_t count, const std::string& expected,
                const QuickDecode& decode, Decoder::Piece* payload, std::uint64_t& run,
                std::uint64_t& sequence, std::shared_ptr<MessageBase>& message) {
    if (count == 0)
        return false;
    const auto* first = static_cast<const unsigned char*>(parts[0].data);
    const std::size_t firstSize = parts[0].size;
    const void* zero = std::memchr(first, 0, firstSize);
    if (zero == nullptr)
        return false;
    // One past the zero byte: for the topic "ab" the zero is at 2 and the magic starts at 3.
    const std::size_t at = static_cast<const unsigned char*>(zero) - first + 1;
    const std::size_t headEnd = at + expected.size() + 8 + kHeadEndSize;
    if (firstSize < headEnd || std::memcmp(first + at, expected.data(), expected.size()) != 0)
        return false;
    const unsigned char* tail = first + at + expected.size();
    run = loadLittle(tail, 8);
    sequence = loadLittle(tail + 8, 8);
    const std::uint64_t announced = loadLittle(tail + 16, 8);
    const auto origin = static_cast<long long>(loadLittle(tail + 24, 8));
    payload[0] = Decoder::Piece{first + headEnd, firstSize - headEnd};
    std::uint64_t actual = payload[0].size;
    for (std::size_t i = 1; i < count; ++i) {
        payload[i] = parts[i];
        actual += parts[i].size;
    }
    if (actual != announced)
        return false;
    Decoder in(payload, count);
    try {
        message = decode(in);
        in.finish();
    } catch (...) {
        // decode may have succeeded before finish() threw, so the half-accepted message is
        // dropped.
        message.reset();
        return false;
    }
    if (message != nullptr)
        message->setOriginUs(origin);
    return true;
}

}  // namespace detail

// Makes bytes from a peer fit for a log line: what is not printable ASCII is escaped, and long
// input is cut. The backslash is doubled, so an escape cannot be mistaken for literal text.
std::string printable(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    const std::size_t shown = std::min(bytes.size(), kMaxPrintedBytes);
    std::string out;
    out.reserve(shown + 24);
    for (std::size_t i = 0; i < shown; ++i) {
        // Unsigned, since a negative char would give a negative index into hex. The byte 0x9c
        // becomes \x9c.
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out.push_back(static_cast<char>(c));
                } else {
                    out += "\\x";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xf]);
                }
        }
    }
    if (shown < bytes.size())
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

std::string frameHead(const std::string& topic, const std::string& typeName,
                      std::uint32_t codecVersion, std::uint64_t run, std::uint64_t sequence,
                      std::uint64_t payloadSize, long long originUs) {
    // Readers end the topic at the first zero byte, so one inside it would shift every later
    // field.
    if (topic.find('\0') != std::string::npos)
        throw std::invalid_argument("a topic holds no zero byte");
    if (typeName.size() > kMaxTypeNameSize) {
        throw std::invalid_argument("type name " + typeName + " is longer than " +
                                    std::to_string(kMaxTypeNameSize) + " bytes");
    }
    std::string head = detail::headPrefix(topic, typeName, codecVersion, run);
    detail::appendHeadTail(head, sequence, payloadSize, originUs);
    return head;
}

// Checks from the outside in: topic, magic and layout, head length, type, version, payload size,
// and last the decoding. The header is filled before type and version are compared, so for those
// faults and later ones the caller can still see what the sender announced. The message is set
// only when None is returned, and even then decode may have given null.
FrameFault checkFrame(const Decoder::Piece* parts, std::size_t count, const std::string& typeName,
                      std::uint32_t codecVersion, DecodeFunction decode, FrameHeader& header,
                      std::shared_ptr<MessageBase>& message, std::string& detail) {
    message.reset();
    detail.clear();
    header = FrameHeader{};
    if (count == 0 || parts[0].size == 0) {
        detail = "an empty frame";
        return FrameFault::Garbage;
    }
    const auto* first = static_cast<const unsigned char*>(parts[0].data);
    const std::size_t firstSize = parts[0].size;
    const void* zero = std::memchr(first, 0, firstSize);
    if (zero == nullptr) {
        detail = "no end of topic";
        return FrameFault::Garbage;
    }
    const std::size_t topicSize = static_cast<const unsigned char*>(zero) - first;
    header.topic.assign(reinterpret_cast<const char*>(first), topicSize);
    std::size_t at = topicSize + 1;
    // Bytes of the first part not yet consumed. The head must lie wholly within that part, and at
    // never passes firstSize, because each step forward is checked first.
    auto left = [&] { return firstSize - at; };
    // The magic, then the layout: this one, or the first, which has no origin time.
    constexpr std::size_t magicSize = sizeof detail::kMagic - 1;
    // Room for the magic and the name's length byte. The magic's last byte is the layout, so it is
    // compared apart from the rest.
    if (left() < sizeof detail::kMagic + 1 ||
        std::memcmp(first + at, detail::kMagic, magicSize) != 0 ||
        (first[at + magicSize] != static_cast<unsigned char>(detail::kMagic[magicSize]) &&
         first[at + magicSize] != static_cast<unsigned char>(detail::kFirstFormat))) {
        detail = "no header";
        return FrameFault::Garbage;
    }
    const bool firstFormat =
        first[at + magicSize] == static_cast<unsigned char>(detail::kFirstFormat);
    const std::size_t tailSize = firstFormat ? detail::kFirstHeadTailSize : detail::kHeadTailSize;
    at += sizeof detail::kMagic;
    const std::size_t nameSize = first[at++];
    if (left() < nameSize + tailSize) {
        detail = "a header cut short";
        return FrameFault::Garbage;
    }
    header.typeName.assign(reinterpret_cast<const char*>(first + at), nameSize);
    at += nameSize;
    header.codecVersion = static_cast<std::uint32_t>(detail::getLittle(first + at, 4));
    header.run = detail::getLittle(first + at + 4, 8);
    header.sequence = detail::getLittle(first + at + 12, 8);
    header.payloadSize = detail::getLittle(first + at + 20, 8);
    // In the first layout the fields end after 28 bytes, so originUs keeps the default from
    // FrameHeader.
    if (!firstFormat)
        header.originUs = static_cast<long long>(detail::getLittle(first + at + 28, 8));
    at += tailSize;
    if (header.typeName != typeName) {
        // The received name is the peer's bytes, so it is escaped; typeName is the caller's own.
        detail = printable(header.typeName) + ", not " + typeName;
        return FrameFault::OtherType;
    }
    if (header.codecVersion != codecVersion) {
        detail = "version " + std::to_string(header.codecVersion) + " of " + typeName + ", not " +
                 std::to_string(codecVersion);
        return FrameFault::OtherVersion;
    }
    // The payload: the rest of the first part, then every other part.
    Decoder::Piece local[4];
    std::vector<Decoder::Piece> many;
    Decoder::Piece* pieces = local;
    if (count > sizeof local / sizeof local[0]) {
        many.resize(count);
        pieces = many.data();
    }
    pieces[0] = Decoder::Piece{first + at, left()};
    std::uint64_t actual = left();
    for (std::size_t i = 1; i < count; ++i) {
        pieces[i] = parts[i];
        actual += parts[i].size;
    }
    // Compared before decoding, so the codec never sees a payload of the wrong length. With 10
    // bytes arrived and 12 announced the fault is Truncated; with 14 it is Oversized.
    if (actual != header.payloadSize) {
        detail = std::to_string(actual) + " payload bytes, " + std::to_string(header.payloadSize) +
                 " announced";
        return actual < header.payloadSize ? FrameFault::Truncated : FrameFault::Oversized;
    }
    Decoder in(pieces, count);
    try {
        message = decode(in);
        in.finish();
    } catch (const DecodeError& e) {
        message.reset();
        // A codec's message may quote the peer's bytes.
        detail = printable(e.what());
        const std::string what = e.what();
        // The sizes agreed, yet the codec wanted more bytes or left some over. The first word of
        // the error tells which, so the texts in Decoder::read and Decoder::finish must keep
        // theirs.
        if (what.rfind("truncated", 0) == 0)
            return FrameFault::Truncated;
        if (what.rfind("oversized", 0) == 0)
            return FrameFault::Oversized;
        return FrameFault::BadPayload;
    } catch (const std::exception& e) {
        message.reset();
        detail = printable(e.what());
        return FrameFault::BadPayload;
    }
    if (message != nullptr)
        message->setOriginUs(header.originUs);
    return FrameFault::None;
}

}  // namespace nb::net
