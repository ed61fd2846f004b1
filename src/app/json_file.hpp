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
void writeJsonFile(const std::string& path, const boost::property_tree::ptree& tree);

}  // namespace nb::detail
