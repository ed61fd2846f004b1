// The reader of pipeline descriptions against the tree reader of config files, on any
// bytes: both take the same documents and see the same tree in them, and both refuse the
// others with the same error, word for word and at the same line. A difference is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "app/json_file.hpp"
#include "pipeline/json_reader.hpp"

namespace {

namespace pt = boost::property_tree;

bool same(nb::detail::JsonValue value, const pt::ptree& tree) {
    if (value.empty() != tree.empty())
        return false;
    if (tree.empty())
        return value.data() == tree.data();
    auto child = tree.begin();
    for (const auto& [key, member] : value) {
        if (child == tree.end() || key != child->first || !same(member, child->second))
            return false;
        ++child;
    }
    return child == tree.end();
}

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<pt::ptree> tree;
    std::string refusal;
    try {
        tree = nb::detail::readJsonText(text, "doc");
    } catch (const pt::json_parser_error& e) {
        refusal = e.what();
    }
    try {
        const nb::detail::JsonDocument document(text, "doc");
        if (!tree)
            finding("read what the tree reader refuses", refusal);
        if (!same(document.root(), *tree))
            finding("read another tree", "");
    } catch (const pt::json_parser_error& e) {
        if (tree)
            finding("refused what the tree reader reads", e.what());
        if (refusal != e.what())
            finding("refused in other words", std::string(e.what()) + " / " + refusal);
    }
    return 0;
}
