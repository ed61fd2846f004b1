#pragma once

// What the plugin path offers: every node type with its library, and one type's ports,
// properties and methods.

#include <ostream>
#include <string>

#include <nb/node_registry.hpp>

namespace launch {

/// Writes one line per type in `registry`, in ascending order: the type name, padded, then
/// the library that registered it ("(built in)" for a type the program registered).
void listTypes(const nb::NodeRegistry& registry, std::ostream& out);

/// Makes a node of `type` and writes its library, inputs and outputs with their message
/// types, properties with type, default, what they allow, flags ("read-only", or "live"
/// for one that may change while running) and description, methods with their signature
/// and description, and the child nodes it makes itself. Throws `std::out_of_range` for a
/// type that is not registered.
void describeType(nb::NodeRegistry& registry, const std::string& type, std::ostream& out);

/// The same as one JSON object, for tools: "type", "library", and arrays "inputs",
/// "outputs", "properties", "methods", "nodes" (an empty one left out). A property has
/// "name", "type", "default", "description", "minimum", "maximum", "step" and "choices"
/// where its descriptor sets them, and "read_only" and "changeable_while_running" as
/// "true" or "false"; every value is a string, as in the config file.
void describeTypeJson(nb::NodeRegistry& registry, const std::string& type, std::ostream& out);

}  // namespace launch
