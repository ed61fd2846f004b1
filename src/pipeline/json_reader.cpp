#include "json_reader.hpp"

#include <cstdint>
#include <cstring>

#include <rapidjson/reader.h>
#include <boost/property_tree/ptree.hpp>

#include "../app/json_file.hpp"

namespace nb::detail {

namespace {

namespace pt = boost::property_tree;

// Fills a document from the reader's events. It refuses what the reader would let through
// but the tree reader refuses, so that both take the same documents: an escaped low
// surrogate with no high one before it, which the reader turns into bytes that are not
// UTF-8.
class Filler {
public:
    explicit Filler(rapidjson::Document& document) : document_(document) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned i) { return document_.Uint(i); }
    bool Int64(std::int64_t i) { return document_.Int64(i); }
    bool Uint64(std::uint64_t i) { return document_.Uint64(i); }
    bool Double(double d) { return document_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return document_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return utf8(text, length) && document_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return utf8(text, length) && document_.Key(text, length, copy);
    }
    bool StartObject() { return document_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) { return document_.EndObject(members); }
    bool StartArray() { return document_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return document_.EndArray(elements); }

private:
    // Every encoded surrogate starts with 0xED; most texts hold no such byte at all.
    static bool utf8(const char* text, rapidjson::SizeType length) {
        return std::memchr(text, '\xED', length) == nullptr ||
               invalidUtf8(std::string(text, length)) == std::string::npos;
    }

    rapidjson::Document& document_;
};

// A tree from the tree reader as a document: a text as a string, anything with children
// as an object whose keys are the children's (empty for elements), which `JsonValue` shows
// as the same tree again.
rapidjson::Value fromTree(const pt::ptree& tree, rapidjson::Document::AllocatorType& pool) {
    if (tree.empty()) {
        const std::string& text = tree.data();
        return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), pool);
    }
    rapidjson::Value object(rapidjson::kObjectType);
    for (const auto& [key, child] : tree) {
        object.AddMember(
            rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), pool),
            fromTree(child, pool), pool);
    }
    return object;
}

}  // namespace

JsonDocument::JsonDocument(const std::string& text, const std::string& name) {
    checkJsonText(text, name);
    // The reader ends its input at a NUL byte; no JSON document holds one, so such a text is
    // left to the tree reader below, which refuses it.
    if (text.find('\0') == std::string::npos) {
        // As the tree reader does, a first byte 0xEF starts a byte order mark, skipped.
        const std::size_t start = !text.empty() && text[0] == '\xEF' ? 3 : 0;
        rapidjson::StringStream in(text.c_str() + start);
        rapidjson::Reader reader;
        bool read = false;
        auto fill = [&](rapidjson::Document& document) {
            Filler filler(document);
            read = !reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(in, filler).IsError();
            return read;
        };
        document_.Populate(fill);
        if (read)
            return;
    }
    // A document that the fast reader refuses goes to the tree reader, whose words every
    // fault of a description has been reported in. The few documents that only the fast
    // reader refuses (numbers beyond the range of a double) are read from the tree.
    const pt::ptree tree = readJsonText(text, name);
    rapidjson::Value top = fromTree(tree, document_.GetAllocator());
    static_cast<rapidjson::Value&>(document_) = top;
}

}  // namespace nb::detail
