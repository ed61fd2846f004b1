#pragma once

#include <string>
#include <vector>

#include "nb/node.hpp"
#include "nb/output.hpp"

namespace nb::detail {

/// The root of a built pipeline: a plain node that owns the joints the description made.
/// They are members of the derived part, so they are cut before the base destroys the
/// children that hold the ports.
class PipelineRoot final : public NodeBase {
public:
    std::vector<ScopedConnection> connections;
};

/// The type name of a node, empty for one that no factory made.
const std::string& nodeTypeName(const NodeBase& node);

/// Whether `output` already delivers to `input` (a joint that a node type made itself).
bool joined(OutputBase& output, const InputBase& input);

}  // namespace nb::detail
