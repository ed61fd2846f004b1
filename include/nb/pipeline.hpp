#pragma once

// Pipelines described as data: a JSON document or a one-line form for command lines, built
// into a tree of nodes made by type name, and a tree written back as a JSON description.
// docs/pipelines.md defines both forms.

#include <memory>
#include <string>

#include "nb/export.hpp"
#include "nb/node.hpp"
#include "nb/node_registry.hpp"

namespace nb {

/// Builds the tree that `description` describes and returns its root, a plain node that
/// owns the connections (they are cut before the children go) and holds the published
/// properties. A description whose first character other than white space is `{` is a
/// JSON document; anything else is the one-line form. The node types come from `registry`,
/// into which the JSON form's "libraries" are loaded first, relative paths from the current
/// directory (a loaded library stays loaded, also when the build fails afterwards).
///
/// Every fault of the description is a `std::invalid_argument` that names the node, port,
/// property or connection at fault, and for the one-line form the column (1-based) and the
/// token: an unknown type, property or port, a value the property refuses, ports whose
/// message types differ, a `!` that several port pairs could satisfy, malformed JSON or a
/// malformed line, text that is not UTF-8 (in either form, with the same words "not UTF-8
/// text"), a node library that does not load.
/// Nothing is half built: on any error no tree is returned and whatever was made is
/// destroyed. Exceptions thrown by a node type's own code (its factory, its property
/// handlers) pass through unchanged.
NB_API std::unique_ptr<NodeBase> buildPipeline(
    const std::string& description, NodeRegistry& registry = *NodeRegistry::defaultRegistry());

/// Reads the JSON description in the file at `path` and builds it as `buildPipeline` does;
/// relative library paths are taken from the file's directory. A file that cannot be read
/// (missing, not a regular file, over 64 MiB) is a `std::invalid_argument` naming the path,
/// and so is every fault that `buildPipeline` reports, with the path put in front.
NB_API std::unique_ptr<NodeBase> buildPipelineFromFile(
    const std::string& path, NodeRegistry& registry = *NodeRegistry::defaultRegistry());

/// Whether a program that takes either a description or the path of a description file
/// (`nubelo-launch`, Python's `build_pipeline`) reads `text` as a path: when it ends in
/// ".json" or names a regular file (links followed). Never throws: a text that cannot be a
/// file name (empty, holding a zero byte, a name over 255 bytes or a path over 4096) is a
/// description whatever it ends in; one that could be a name but cannot be looked at (a
/// directory on the way that may not be searched) is a path only when it ends in ".json".
NB_API bool namesPipelineFile(const std::string& text);

/// A JSON description of the tree below `root` that `buildPipeline` builds into the same
/// tree again: the root's children with their type names, the current text of every
/// property they hold (published links aside) and their own children; every joint between
/// two ports of the tree; every publication. Two calls on equal trees give the same text.
/// Joints that lead out of the tree are left out. Throws `std::invalid_argument` for a
/// node that no description can make again: one with no type name (it was not made by
/// `NodeRegistry::createNodeInstance`) that is neither a plain `nb::NodeBase` nor a child
/// of a node with a type name (which makes it itself), and for a name with a '.'.
NB_API std::string describePipeline(const NodeBase& root);

}  // namespace nb
