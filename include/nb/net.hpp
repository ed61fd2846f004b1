#pragma once

/// @file
/// Pipelines across processes and hosts: publisher and subscriber nodes over ZeroMQ
/// PUB/SUB sockets, and the codecs that turn messages into bytes and back.
/// Part of `libnubelo_net.so` (CMake target `nubelo::net`, pkg-config `nubelo_net`); the
/// core library keeps no network dependency, and this header includes no ZeroMQ header.
///
/// A node library makes the bridge available for its own message type `T` in three steps:
///
/// ```cpp
/// // 1. a codec, unless T is trivially copyable, a std::string, a std::vector of
/// //    trivially copyable elements or an nb::Image, which have one built in
/// template <>
/// struct nb::net::Codec<app::Reading> {
///     static constexpr std::uint32_t version = 1;  // bump it when the bytes change
///     static void encode(const app::Reading& r, nb::net::Encoder& out) {
///         out.write(r.id);
///         out.append(r.label.data(), r.label.size());
///     }
///     static app::Reading decode(nb::net::Decoder& in) {
///         app::Reading r;
///         r.id = in.read<std::uint32_t>();
///         r.label.resize(in.remaining());
///         in.read(r.label.data(), r.label.size());
///         return r;
///     }
/// };
///
/// // 2. and 3. the node types, registered by name in the library's entry point
/// NB_NODE_LIBRARY(registry) {
///     nb::net::registerPublisher<app::Reading>(registry, "app.ReadingPublisher");
///     nb::net::registerSubscriber<app::Reading>(registry, "app.ReadingSubscriber");
/// }
/// ```
///
/// The node library links `nubelo::net`. A description then uses the types like any other:
/// `src=app.Sensor ! pub=app.ReadingPublisher endpoint=tcp://127.0.0.1:5555`.
///
/// What travels: every message is one ZeroMQ multipart message. Its first part holds the
/// topic, a zero byte, a small header (the message type name, the codec's version, the
/// publisher's run and the message's sequence number, the payload's size, the message's
/// origin time) and the start of the payload; a large block that a codec lends
/// (`Encoder::lend`) follows as a part of its own, handed to ZeroMQ without a copy. Both
/// ends must share the byte order: the built-in codecs send values as they lie in memory.
/// `docs/wire.md` gives the format byte by byte (the head's fields are little-endian), for
/// peers that do not use this library.
///
/// The origin time (`MessageBase::originUs`) makes latency tracing across processes
/// measure from the source: the subscriber's message answers `originUs()` with what the
/// publisher's did, so an age at the far end counts the way across too. The hosts' wall
/// clocks must agree for that (one host agrees with itself).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "nb/export.hpp"
#include "nb/image.hpp"
#include "nb/node.hpp"
#include "nb/node_registry.hpp"
#include "nb/queue.hpp"
#include "nb/typed.hpp"

namespace nb::net {

/// What a decoder throws for bytes that do not make a value: too few, too many, or a value
/// the codec refuses. The subscriber counts such a frame as rejected.
class NB_API DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~DecodeError() override;
};

/// The bytes of one message's payload, as a codec writes them: copied bytes, and blocks
/// lent without a copy together with what keeps them alive until ZeroMQ has sent them.
/// The receiving side sees one stream of bytes, whatever was copied and whatever lent.
class NB_API Encoder {
public:
    /// Lent blocks smaller than this are copied: for them a copy costs less than the
    /// bookkeeping of a block handed over.
    static constexpr std::size_t kLendThreshold = 8192;

    /// A lent block: `size` bytes at `data`, alive while `owner` is.
    struct Block {
        const void* data = nullptr;         ///< first byte
        std::size_t size = 0;               ///< bytes
        std::shared_ptr<const void> owner;  ///< keeps the bytes alive
        std::size_t offset = 0;             ///< bytes copied before this block
    };

    /// An empty encoder; `keepAlive` is what keeps the value being encoded alive (the
    /// message, for a publisher), null when nothing does.
    explicit Encoder(std::shared_ptr<const void> keepAlive = nullptr);

    /// Appends a copy of `size` bytes at `data`.
    void append(const void* data, std::size_t size);
    /// Appends the bytes of `value`, a trivially copyable value.
    template <typename V>
    void write(const V& value) {
        static_assert(std::is_trivially_copyable_v<V>, "write takes trivially copyable values");
        append(&value, sizeof(V));
    }
    /// Appends `size` bytes at `data` without copying them, when `owner` is not null and
    /// the block is at least `kLendThreshold` bytes; otherwise copies them. The bytes must
    /// not change while `owner` lives.
    void lend(const void* data, std::size_t size, std::shared_ptr<const void> owner);
    /// What keeps the value being encoded alive (give it to `lend` for bytes inside the
    /// value), or null.
    const std::shared_ptr<const void>& keepAlive() const;

    /// Empties the encoder for the next value, kept alive by `keepAlive`; keeps its memory.
    void reset(std::shared_ptr<const void> keepAlive = nullptr);
    /// Empties the encoder for the payload of `msg`, which must outlive the encoding:
    /// `keepAlive` then shares `msg`, made only when a codec asks for it.
    void resetFor(const std::shared_ptr<MessageBase>& msg);
    /// The copied bytes, in order; each lent block goes in at its `offset`.
    const std::string& copied() const { return copied_; }
    /// The lent blocks, in order.
    const std::vector<Block>& blocks() const { return blocks_; }
    /// Every byte of the payload.
    std::size_t size() const { return size_; }
    /// The payload as one string (copied and lent bytes in order): for tests and tools.
    std::string bytes() const;

private:
    mutable std::shared_ptr<const void> keepAlive_;
    mutable const std::shared_ptr<MessageBase>* message_ = nullptr;  // until asked for
    std::string copied_;
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
};

/// Reads a payload, which may arrive in several pieces, as one stream of bytes. Every read
/// past the end throws `DecodeError`; bytes left over after decoding make the subscriber
/// reject the frame as oversized.
class NB_API Decoder {
public:
    /// One piece of the payload.
    struct Piece {
        const void* data = nullptr;  ///< first byte
        std::size_t size = 0;        ///< bytes
    };

    /// A decoder over `count` pieces at `pieces`, which must outlive it.
    Decoder(const Piece* pieces, std::size_t count);
    /// A decoder over one piece.
    Decoder(const void* data, std::size_t size);

    /// Bytes not read yet.
    std::size_t remaining() const { return remaining_; }
    /// Copies the next `size` bytes to `out`; throws `DecodeError` ("truncated payload")
    /// when fewer remain, reading nothing.
    void read(void* out, std::size_t size);
    /// The next `sizeof(V)` bytes as a trivially copyable `V`.
    template <typename V>
    V read() {
        static_assert(std::is_trivially_copyable_v<V>, "read takes trivially copyable values");
        V value;
        read(&value, sizeof(V));
        return value;
    }
    /// Throws `DecodeError` ("oversized payload: N bytes left") unless every byte was read.
    void finish() const;

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

private:
    Piece single_;
    const Piece* pieces_;
    std::size_t count_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    std::size_t remaining_ = 0;
};

namespace detail {
template <typename T>
inline constexpr bool isPlainValue =
    std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> && !std::is_member_pointer_v<T> &&
    !std::is_same_v<T, std::nullptr_t>;
}  // namespace detail

/// How a `T` travels: `static constexpr std::uint32_t version`, `static void encode(const T&,
/// Encoder&)` and `static T decode(Decoder&)`, which throws `DecodeError` for bytes that make
/// no `T` (the subscriber checks afterwards that every byte was read). Specialise it for
/// types of your own; a type without a codec cannot be published.
template <typename T, typename Enable = void>
struct Codec;

/// Trivially copyable values (numbers, plain structs): their bytes as they lie in memory.
/// A `bool` must be 0 or 1. Give a type whose bytes may hold invalid values (an enum
/// member, a bool member) a codec of its own that checks them.
template <typename T>
struct Codec<T, std::enable_if_t<detail::isPlainValue<T>>> {
    /// The version of this layout.
    static constexpr std::uint32_t version = 1;
    /// The value's bytes.
    static void encode(const T& value, Encoder& out) { out.write(value); }
    /// Exactly `sizeof(T)` bytes.
    static T decode(Decoder& in) {
        if constexpr (std::is_same_v<T, bool>) {
            const auto byte = in.read<unsigned char>();
            if (byte > 1)
                throw DecodeError("a bool is 0 or 1, not " + std::to_string(byte));
            return byte == 1;
        } else {
            return in.read<T>();
        }
    }
};

/// A string: its bytes, the length being the payload's; a long string is lent.
template <>
struct Codec<std::string> {
    /// The version of this layout.
    static constexpr std::uint32_t version = 1;
    /// The characters.
    static void encode(const std::string& value, Encoder& out) {
        out.lend(value.data(), value.size(), out.keepAlive());
    }
    /// Every byte of the payload.
    static std::string decode(Decoder& in) {
        std::string value(in.remaining(), '\0');
        in.read(value.data(), value.size());
        return value;
    }
};

/// A vector of trivially copyable elements: the elements' bytes; a large vector is lent.
template <typename E, typename Alloc>
struct Codec<std::vector<E, Alloc>, std::enable_if_t<detail::isPlainValue<E>>> {
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> holds no array of bools");
    /// The version of this layout.
    static constexpr std::uint32_t version = 1;
    /// The elements.
    static void encode(const std::vector<E, Alloc>& value, Encoder& out) {
        out.lend(value.data(), value.size() * sizeof(E), out.keepAlive());
    }
    /// A whole number of elements; throws `DecodeError` for a size that is not.
    static std::vector<E, Alloc> decode(Decoder& in) {
        if (in.remaining() % sizeof(E) != 0) {
            throw DecodeError(std::to_string(in.remaining()) + " bytes make no whole number of " +
                              std::to_string(sizeof(E)) + "-byte elements");
        }
        std::vector<E, Alloc> value(in.remaining() / sizeof(E));
        in.read(value.data(), value.size() * sizeof(E));
        return value;
    }
};

/// An image (`nb::Image`, type name `nb::Image`): its geometry, time stamp, frame index and
/// source, then its rows as they lie in the pool block, padding included, lent without a
/// copy. The receiving side decodes into a fresh block of `nb::globalMemoryPool()` with the
/// same geometry and stride, after checking that the payload holds exactly those rows, so
/// that a peer's bytes never make it allocate more than they are. `docs/wire.md` gives the
/// layout byte by byte.
template <>
struct NB_API Codec<Image> {
    /// The version of this layout.
    static constexpr std::uint32_t version = 1;
    /// Throws `std::invalid_argument` for an empty image, which has no pixels to send.
    static void encode(const Image& image, Encoder& out);
    /// Throws `DecodeError` for a geometry that `Image::allocate` refuses, an unknown
    /// pixel type, and pixels or a source name that do not fill the rest of the payload.
    static Image decode(Decoder& in);
};

/// How long a closing socket may still try to deliver what it holds, by default, in
/// milliseconds: bounded, so that a stop never hangs on a peer that is gone.
inline constexpr int kDefaultLingerMs = 250;
/// The largest value of the "linger" property, in milliseconds.
inline constexpr int kMaxLingerMs = 60000;
/// The default high-water mark, in messages.
inline constexpr int kDefaultHwm = 1000;
/// A subscriber's default "max_size", in bytes: 256 MiB, above the largest frame of the
/// example pipeline (8192 x 8192 pixels).
inline constexpr long long kDefaultMaxMessageSize = 256LL << 20;
/// The longest message type name a frame can carry.
inline constexpr std::size_t kMaxTypeNameSize = 255;

/// The process's ZeroMQ context (a `void*` from `zmq_ctx_new`), made on first use and kept
/// until the process ends; every publisher and subscriber uses it, so `inproc://`
/// endpoints connect them with sockets of your own made in it.
NB_API void* sharedContext();

/// What `checkFrame` found wrong with a received frame.
enum class FrameFault {
    None,          ///< a good frame
    Garbage,       ///< no header of ours: too short, another magic or layout
    OtherType,     ///< another message type
    OtherVersion,  ///< another codec version
    Truncated,     ///< fewer payload bytes than the header announces, or the codec wanted more
    Oversized,     ///< more payload bytes than the header announces, or than the codec read
    BadPayload,    ///< the codec refused the bytes
};

/// A short text for `fault`: "garbage", "another type", "another version", "truncated
/// payload", "oversized payload", "bad payload", or "" for `FrameFault::None`.
NB_API const char* toText(FrameFault fault);

/// The header of a received frame, as `checkFrame` read it.
struct FrameHeader {
    std::string topic;               ///< the topic it was published under
    std::string typeName;            ///< the message type name
    std::uint32_t codecVersion = 0;  ///< the codec's version
    std::uint64_t run = 0;           ///< tells one publisher's run from another's
    std::uint64_t sequence = 0;      ///< from 0 at each run of the publisher
    std::uint64_t payloadSize = 0;   ///< payload bytes announced
    /// The message's origin time (see `MessageBase::originUs`), 0 when unknown and in a
    /// frame of the first layout, which has no such field.
    long long originUs = 0;
};

/// The first part of a frame, up to the payload: `topic`, a zero byte, and the header,
/// which ends with `originUs`. Publishers send the payload's first bytes after it, in the
/// same part.
NB_API std::string frameHead(const std::string& topic, const std::string& typeName,
                             std::uint32_t codecVersion, std::uint64_t run, std::uint64_t sequence,
                             std::uint64_t payloadSize, long long originUs = 0);

/// The untyped encode step of a publisher: `msg` is of the publisher's message class.
using EncodeFunction = void (*)(const MessageBase& msg, Encoder& out);
/// The untyped decode step a subscriber hands to `checkFrame`.
using DecodeFunction = std::shared_ptr<MessageBase> (*)(Decoder& in);

/// The most bytes of a peer's text that `printable` shows.
inline constexpr std::size_t kMaxPrintedBytes = 128;

/// `bytes` that came from a peer, made fit for one line of a log: each byte outside
/// printable ASCII (a control character, DEL or a byte above 0x7f) becomes `\n`, `\r`,
/// `\t` or `\xHH`, a backslash becomes `\\`, and of more than `kMaxPrintedBytes` bytes
/// only the first are shown, followed by "... (N bytes)". A peer's bytes so printed can
/// neither end the line nor pass for a line of their own.
NB_API std::string printable(const std::string& bytes);

/// Checks a received multipart frame of `count` parts (`parts`) against the message type
/// `typeName` and codec version `codecVersion`, and decodes its payload with `decode`.
/// Returns the fault, with `header` filled in as far as it was read, `message` the decoded
/// message for a good frame, and `detail` a short explanation for a bad one, in which
/// whatever it quotes of the frame (a type name, a codec's message) went through
/// `printable`. A good message carries the header's origin time (`setOriginUs`). Frames
/// of the first layout, without an origin time, are read too. Never throws for any bytes;
/// what the subscriber runs on every frame.
NB_API FrameFault checkFrame(const Decoder::Piece* parts, std::size_t count,
                             const std::string& typeName, std::uint32_t codecVersion,
                             DecodeFunction decode, FrameHeader& header,
                             std::shared_ptr<MessageBase>& message, std::string& detail);

namespace detail {
class PublisherCore;
class SubscriberCore;

template <typename T>
void encodeMessage(const MessageBase& msg, Encoder& out) {
    Codec<T>::encode(static_cast<const Message<T>&>(msg).payload(), out);
}

template <typename T>
std::shared_ptr<MessageBase> decodeMessage(Decoder& in) {
    return makeMessage<T>(Codec<T>::decode(in));
}

/// The memory of the messages one subscriber decodes: a message's block comes back when
/// the last `shared_ptr` and `weak_ptr` to it are gone, on whatever thread that is, and
/// the subscriber's next message takes it, so that a steady stream allocates nothing.
/// It keeps as many blocks as messages were ever alive at once (up to a bound), until the
/// subscriber goes and the last of them comes back. One thread takes blocks (the receiving
/// one).
class MessagePool;

/// A block of `size` bytes from `pool`, aligned for any standard type; on the taking
/// thread only. Throws `std::bad_alloc`.
NB_API void* takeMessageBlock(MessagePool& pool, std::size_t size);
/// Gives back a block of `takeMessageBlock`, from any thread.
NB_API void giveMessageBlock(void* block) noexcept;

/// The allocator of a subscriber's messages and their shared counts.
template <typename U>
struct MessageAllocator {
    using value_type = U;  ///< what it allocates

    /// An allocator from `pool`.
    explicit MessageAllocator(MessagePool* pool) noexcept : pool(pool) {}
    /// The same pool, for another type.
    template <typename V>
    MessageAllocator(const MessageAllocator<V>& other) noexcept : pool(other.pool) {}

    /// Room for `n` values of `U`.
    U* allocate(std::size_t n) {
        if constexpr (alignof(U) > alignof(std::max_align_t))
            return static_cast<U*>(::operator new(n * sizeof(U), std::align_val_t(alignof(U))));
        else
            return static_cast<U*>(takeMessageBlock(*pool, n * sizeof(U)));
    }
    /// Gives back what `allocate` gave.
    void deallocate(U* p, std::size_t) noexcept {
        if constexpr (alignof(U) > alignof(std::max_align_t))
            ::operator delete(p, std::align_val_t(alignof(U)));
        else
            giveMessageBlock(p);
    }
    /// Allocators of one pool are interchangeable.
    template <typename V>
    bool operator==(const MessageAllocator<V>& other) const noexcept {
        return pool == other.pool;
    }
    /// The opposite of `==`.
    template <typename V>
    bool operator!=(const MessageAllocator<V>& other) const noexcept {
        return pool != other.pool;
    }

    MessagePool* pool;  ///< where the blocks come from
};

/// The untyped decode step of a subscriber into a message whose memory comes from `pool`.
using PooledDecodeFunction = std::shared_ptr<MessageBase> (*)(Decoder& in, MessagePool& pool);

template <typename T>
std::shared_ptr<MessageBase> decodePooledMessage(Decoder& in, MessagePool& pool) {
    return std::allocate_shared<Message<T>>(MessageAllocator<Message<T>>(&pool),
                                            Codec<T>::decode(in));
}
}  // namespace detail

/// The untyped part of `Publisher<T>`: a node with input "in" that publishes every message
/// it receives on a ZeroMQ PUB socket.
///
/// Properties: "endpoint" (for example `tcp://127.0.0.1:5555`, `tcp://*:5555`,
/// `ipc:///run/app/frames`; required), "bind" (true, the default: bind the endpoint; false:
/// connect to it), "topic" (sent with every message; no zero byte), "hwm" (messages that
/// may wait for each subscriber, 0 for no limit; default `kDefaultHwm`), "linger"
/// (milliseconds a stop still tries to deliver what waits, 0 to `kMaxLingerMs`; default
/// `kDefaultLingerMs`), all read at `start` (their descriptors refuse a number out of range
/// where it is set); and the read-only counters "received"
/// (messages that reached the input), "sent" (handed to ZeroMQ), "dropped" (refused by
/// ZeroMQ, such as at the high-water mark, or arrived while not running) and "rejected"
/// (the codec threw). They start from 0 at every `start`.
///
/// The socket opens at `start`, which fails with one line on standard error naming the
/// node and the endpoint when ZeroMQ refuses the endpoint or a tcp port is not a number
/// from 1 to 65535 (or `*` when binding), and closes at `stop`, which returns once ZeroMQ
/// has closed a bound socket's listener (within the linger and 2 s more), so that a start
/// right after it binds the same endpoint again. Sending
/// never waits: ZeroMQ queues the message for each subscriber, and one that finds a
/// subscriber's queue full at the high-water mark is lost for that subscriber (the
/// subscriber counts the gap). Several threads may send into the input at once; they take
/// turns at the socket. The first part of a small message is written into a buffer that
/// the publisher keeps and uses again once ZeroMQ has sent it: as many 512-byte buffers as
/// messages were ever waiting at once (about `hwm` at most), kept until it is destroyed.
class NB_API PublisherBase : public NodeBase {
public:
    PublisherBase(const PublisherBase&) = delete;
    PublisherBase& operator=(const PublisherBase&) = delete;
    /// Stops, and cuts the input's joints before anything goes.
    ~PublisherBase() override;

    /// Messages that reached the input since the last start.
    std::uint64_t received() const;
    /// Messages handed to ZeroMQ since the last start.
    std::uint64_t sent() const;
    /// Messages dropped since the last start.
    std::uint64_t dropped() const;
    /// Messages the codec refused since the last start.
    std::uint64_t rejected() const;
    /// The endpoint the socket is bound or connected to while running, with a port or
    /// path that ZeroMQ chose filled in (`tcp://127.0.0.1:*` becomes
    /// `tcp://127.0.0.1:40123`); empty while stopped. A start that binds an endpoint with
    /// a `*` also writes it as a console line (nb/console.hpp): "NODE: bound to ENDPOINT".
    std::string boundEndpoint() const;

    /// Encodes `msg` and sends it: what the input does with every message. A message of
    /// another type than the input requires throws `std::invalid_argument` and counts
    /// nowhere.
    void publish(const std::shared_ptr<MessageBase>& msg);

protected:
    /// A publisher of messages whose dynamic type is `messageClass`, whose type name is
    /// `typeName`, encoded by `encode` in the codec's `codecVersion`.
    PublisherBase(std::string typeName, const std::type_info& messageClass,
                  std::uint32_t codecVersion, EncodeFunction encode);

private:
    class Input;
    bool begin();
    void end();

    std::shared_ptr<detail::PublisherCore> core_;
    Input* in_;
};

/// A publisher node for `Message<T>`, encoded by `Codec<T>`. See `PublisherBase`.
template <typename T>
class Publisher final : public PublisherBase {
public:
    /// A stopped publisher with the default properties.
    Publisher()
        : PublisherBase(TypeName<T>::name(), typeid(Message<T>), Codec<T>::version,
                        &detail::encodeMessage<T>) {}
};

/// The untyped part of `Subscriber<T>`: a node that receives messages on a ZeroMQ SUB
/// socket, on a thread of its own, and sends each on its output "out".
///
/// Properties: "endpoint" (required), "bind" (false, the default: connect; true: bind),
/// "topic" (receive only messages published under exactly this topic; empty, the default:
/// every topic), "hwm" (messages that may wait in the socket; default `kDefaultHwm`),
/// "linger" (as for the publisher), "max_size" (the largest message part accepted, in
/// bytes; default `kDefaultMaxMessageSize`; 0 or -1: no limit), read at `start`; and the
/// read-only counters "received"
/// (frames that arrived), "sent" (messages sent on the output), "dropped" (messages the
/// publisher sent that never arrived, counted from gaps in its sequence numbers: lost at
/// a high-water mark on either side) and "rejected" (frames of another type or codec
/// version, truncated, oversized or garbage). They start from 0 at every `start`. Each
/// rejected frame is counted, once: one that carries a sequence number of a run being
/// received takes its place in that run and counts as no gap. At most one line a second goes to
/// standard error about them, with what it quotes of the frame made `printable`. The tcp port and
/// the stop of a bound socket are as for the publisher.
///
/// Each message sent on carries the origin time its frame's head gives (see the top of
/// this header); frames of the bridge's first layout, which has none, are taken too, their
/// messages' origin unknown.
///
/// A message is decoded into memory of an earlier message of this subscriber that is gone
/// (no `shared_ptr` or `weak_ptr` to it left, on whatever thread it went), so that a
/// steady stream allocates nothing for its messages on the receiving thread: as many
/// blocks as messages of it were ever alive at once, 4096 at most, kept until the
/// subscriber and the last of its messages are gone. A message kept by a receiver is never
/// touched.
///
/// A connecting subscriber starts even when nothing listens at the endpoint yet: ZeroMQ
/// connects, and reconnects after the publisher restarts, by itself. Messages published
/// before the subscription reaches the publisher are not received. A peer that sends a
/// part larger than "max_size" never makes the subscriber hold it: ZeroMQ drops that
/// connection (nothing is counted), and a connecting subscriber connects again by itself,
/// receiving what the peer sends afterwards. `stop` ends the thread
/// at once, after the message it is sending on, and closes the socket.
class NB_API SubscriberBase : public NodeBase {
public:
    SubscriberBase(const SubscriberBase&) = delete;
    SubscriberBase& operator=(const SubscriberBase&) = delete;
    /// Stops the thread and closes the socket.
    ~SubscriberBase() override;

    /// Frames that arrived since the last start.
    std::uint64_t received() const;
    /// Messages sent on since the last start.
    std::uint64_t sent() const;
    /// Messages lost on the way since the last start, as the sequence numbers tell.
    std::uint64_t dropped() const;
    /// Frames rejected since the last start.
    std::uint64_t rejected() const;
    /// As `PublisherBase::boundEndpoint`.
    std::string boundEndpoint() const;

protected:
    /// A subscriber whose output is `out`, for messages of type name `typeName` decoded by
    /// `decode` in the codec's `codecVersion`.
    SubscriberBase(std::unique_ptr<OutputBase> out, std::string typeName,
                   std::uint32_t codecVersion, DecodeFunction decode);
    /// As above; good frames are decoded by `pooled` into messages whose memory the
    /// subscriber uses again once they are gone (`decode` takes the other frames).
    SubscriberBase(std::unique_ptr<OutputBase> out, std::string typeName,
                   std::uint32_t codecVersion, DecodeFunction decode,
                   detail::PooledDecodeFunction pooled);

private:
    bool begin();
    void end();

    std::shared_ptr<detail::SubscriberCore> core_;
};

/// A subscriber node for `Message<T>`, decoded by `Codec<T>`; output "out" is a
/// `TypedOutput<T>`. See `SubscriberBase`.
template <typename T>
class Subscriber final : public SubscriberBase {
public:
    /// A stopped subscriber with the default properties.
    Subscriber()
        : SubscriberBase(std::make_unique<TypedOutput<T>>(), TypeName<T>::name(), Codec<T>::version,
                         &detail::decodeMessage<T>, &detail::decodePooledMessage<T>) {}
};

/// Registers `Publisher<T>` in `registry` under `name`, for example
/// `nb::net::registerPublisher<Frame>(registry, "pipeline.FramePublisher")`. A taken name
/// changes nothing, as for `NodeRegistry::registerNode`.
template <typename T>
void registerPublisher(NodeRegistry& registry, const std::string& name) {
    registry.registerNode(name, std::make_unique<DefaultNodeFactory<Publisher<T>>>());
}

/// Registers `Subscriber<T>` in `registry` under `name`, as `registerPublisher`.
template <typename T>
void registerSubscriber(NodeRegistry& registry, const std::string& name) {
    registry.registerNode(name, std::make_unique<DefaultNodeFactory<Subscriber<T>>>());
}

}  // namespace nb::net
