#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace nb::detail {

/// Largest config file, in bytes, that `readJsonFile` reads (64 MiB) and `writeJsonFile`
/// writes. A config file holds settings; anything larger is a mistake (a wrong path, a log
/// file), and parsing it would take many times its size in memory.
constexpr std::uintmax_t kMaxJsonFileSize = std::uintmax_t{64} << 20;

/// Writes `tree` as pretty-printed JSON to the file at `path`, raising the same
/// `json_parser_error`s as Boost's `write_json(path, ...)` ("cannot open file",
/// "ptree contains data that cannot be represented in JSON format", "write error").
///
/// A symbolic link is followed to the file it names, which is written (or created, for a
/// link that dangles); the link stays. What is found there decides how:
/// - nothing: the document goes to a temporary file beside it, renamed into place once
///   complete (with the mode a new file gets from the umask);
/// - a regular file: likewise, and the new file takes the old one's mode, owner and group.
///   A failed write leaves the old file untouched and no temporary file behind. Neither is
///   flushed to the device, so a power cut can still lose the file on file systems that do
///   not order the rename after the data;
/// - a regular file that a replacement would change or cannot be made for, namely one with
///   more than one hard link, one whose owner or group the writer cannot give a new file,
///   or one in a directory the writer may not create files in: the file is rewritten in
///   place (same inode, links, owner, mode). Its space is reserved first, so a full disk
///   refuses the write with the file untouched; any other failure part way ("write error")
///   can leave it partly written;
/// - a directory: "cannot open file"; anything else that is not a regular file (a pipe, a
///   device, a socket): "not a regular file". Neither is opened in a way that can block.
///
/// A tree whose document `readJsonFile` would refuse (text that is not UTF-8, nesting
/// deeper than `kMaxJsonDepth`, more than `kMaxJsonFileSize` bytes) also raises the
/// "cannot be represented" error, with the file untouched: a file the library writes can
/// always be read back.
void writeJsonFile(const std::string& path, const boost::property_tree::ptree& tree);

/// Deepest nesting of arrays and objects that `readJsonFile` accepts. The parser recurses
/// once per level, so an unbounded depth would let a small file exhaust the stack.
constexpr int kMaxJsonDepth = 1000;

/// Reads the JSON document in the file at `path` (a symbolic link is followed), as Boost's
/// `read_json(path, ...)` does, but every failure is a `json_parser_error` naming the path:
/// "cannot open file" also for a directory, "not a regular file" for anything else that is
/// not a regular file (a pipe is opened without waiting for a writer), "file too large (more
/// than 64 MiB)" for one over `kMaxJsonFileSize` (refused before it is read), "read error"
/// for a read
/// that fails part way, "nesting too deep" for a document nested deeper than
/// `kMaxJsonDepth`, and "not UTF-8 text" (`kNotUtf8`) for bytes that are not UTF-8.
boost::property_tree::ptree readJsonFile(const std::string& path);

/// The bytes of the file at `path`, read with every check and error of `readJsonFile`
/// that comes before the parse (opening, the kind of file, its size, reading it).
std::string readJsonFileText(const std::string& path);

/// Where `text` stops being UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates,
/// nothing above U+10FFFF, no sequence cut short), or `std::string::npos`: the one test
/// of every reader of descriptions and config files. Boost's reader alone lets overlong
/// forms, surrogates and code points above U+10FFFF through.
std::size_t invalidUtf8(const std::string& text);

/// The words every reader uses for text that `invalidUtf8` refuses: "not UTF-8 text".
extern const char* const kNotUtf8;

/// Refuses `document` as `readJsonText` does before it parses: more than
/// `kMaxJsonFileSize` bytes, text that is not UTF-8 (at the line of the first bad byte),
/// nesting deeper than `kMaxJsonDepth`; `name` stands for the path in the errors.
void checkJsonText(const std::string& document, const std::string& name);

/// Reads the JSON document `document` as `readJsonFile` reads a file's content (the same
/// depth limit, and text that is not UTF-8 refused with `kNotUtf8` at the line of the first
/// bad byte), with `name` standing for the path in its errors.
boost::property_tree::ptree readJsonText(const std::string& document, const std::string& name);

}  // namespace nb::detail
