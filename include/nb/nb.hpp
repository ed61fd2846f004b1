#pragma once

// Every public header of the library.

#include "nb/application.hpp"
#include "nb/console.hpp"
#include "nb/export.hpp"
#include "nb/filesystem.hpp"
#include "nb/image.hpp"
#include "nb/math.hpp"
#include "nb/memory_pool.hpp"
#include "nb/node.hpp"
#include "nb/node_registry.hpp"
#include "nb/object.hpp"
#include "nb/output.hpp"
#include "nb/pipeline.hpp"
#include "nb/plugin.hpp"
#include "nb/property_link.hpp"
#include "nb/queue.hpp"
#include "nb/sigslot.hpp"
#include "nb/stats.hpp"
#include "nb/timing.hpp"
#include "nb/typed.hpp"
#include "nb/version.hpp"
