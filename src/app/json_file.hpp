#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace nb::detail {

/// Writes `tree` as pretty-printed JSON to the file at `path`, raising the same
/// `json_parser_error`s as Boost's `write_json(path, ...)` ("cannot open file",
/// "ptree contains data that cannot be represented in JSON format", "write error"), but
/// a regular file is replaced only once the new document is completely written (a
/// temporary file renamed over it; not flushed to the device, so a power cut can still
/// lose it on file systems that do not order the rename after the data): a failed
/// write leaves the previous file untouched and no temporary file behind.
/// That is, also a tree whose document `readJsonFile` would refuse (text that is not UTF-8,
/// nesting deeper than `kMaxJsonDepth`) raises the "cannot be represented" error: a file
/// the library writes can always be read back.
void writeJsonFile(const std::string& path, const boost::property_tree::ptree& tree);

/// Deepest nesting of arrays and objects that `readJsonFile` accepts. The parser recurses
/// once per level, so an unbounded depth would let a small file exhaust the stack.
constexpr int kMaxJsonDepth = 1000;

/// Reads the JSON document in the file at `path`, as Boost's `read_json(path, ...)` does,
/// but every failure is a `json_parser_error`: "cannot open file" also for a path that
/// opens but yields nothing readable (a directory), "read error" for a read that fails
/// part way,
/// and "nesting too deep" for a document nested deeper than `kMaxJsonDepth`.
boost::property_tree::ptree readJsonFile(const std::string& path);

}  // namespace nb::detail
