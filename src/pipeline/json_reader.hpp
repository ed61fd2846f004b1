#pragma once

// The reader of a description's JSON form. It builds no property tree, yet shows the
// document as one, so that a description means what it meant when it was read into a
// tree: a value is either a text or a list of children with keys (empty for the elements
// of an array); numbers, true, false and null are the text they are written as; `{}`,
// `[]` and `""` are all the same empty value.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <rapidjson/document.h>

namespace nb::detail {

/// One value of a `JsonDocument`, valid while the document lives.
class JsonValue {
public:
    /// The value `value` of a document.
    explicit JsonValue(const rapidjson::Value& value) : value_(&value) {}

    /// True when the value has no children: a text, or an empty object or array.
    bool empty() const {
        return value_->IsObject() ? value_->MemberCount() == 0
                                  : !value_->IsArray() || value_->Empty();
    }

    /// The text of a value without children; empty for an object or array.
    std::string_view data() const {
        switch (value_->GetType()) {
            case rapidjson::kStringType:
                return {value_->GetString(), value_->GetStringLength()};
            case rapidjson::kNullType:
                return "null";
            case rapidjson::kTrueType:
                return "true";
            case rapidjson::kFalseType:
                return "false";
            default:
                return {};
        }
    }

    /// Walks the children in document order: an object's members, an array's elements
    /// with empty keys.
    class Iterator {
    public:
        /// A child as a key and its value.
        std::pair<std::string_view, JsonValue> operator*() const {
            if (!object_)
                return {std::string_view(), JsonValue(*element_)};
            return {{member_->name.GetString(), member_->name.GetStringLength()},
                    JsonValue(member_->value)};
        }
        /// Steps to the next child.
        Iterator& operator++() {
            if (!object_)
                ++element_;
            else
                ++member_;
            return *this;
        }
        /// Whether both stand at the same child.
        bool operator!=(const Iterator& other) const {
            return member_ != other.member_ || element_ != other.element_;
        }

    private:
        friend class JsonValue;
        bool object_ = false;
        rapidjson::Value::ConstMemberIterator member_;
        const rapidjson::Value* element_ = nullptr;
    };

    /// The first child.
    Iterator begin() const { return at(false); }
    /// Past the last child.
    Iterator end() const { return at(true); }

private:
    Iterator at(bool end) const {
        Iterator it;
        it.object_ = value_->IsObject();
        if (it.object_)
            it.member_ = end ? value_->MemberEnd() : value_->MemberBegin();
        else if (value_->IsArray())
            it.element_ = end ? value_->End() : value_->Begin();
        return it;
    }

    const rapidjson::Value* value_;
};

/// A JSON document read from text, refused with the errors and words of `readJsonText`:
/// a `json_parser_error` for a document that is too large, not UTF-8, nested too deeply
/// or malformed, with `name` standing for the path and the line of the fault.
class JsonDocument {
public:
    /// Reads `text`.
    JsonDocument(const std::string& text, const std::string& name);

    /// The document's top value.
    JsonValue root() const { return JsonValue(document_); }

private:
    rapidjson::Document document_;
};

}  // namespace nb::detail
