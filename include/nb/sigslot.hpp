#pragma once

// The library's signal vocabulary. The names follow a small header-only signal library
// that Debian does not package; they are thin aliases over Boost.Signals2, which gives
// the same semantics: thread-safe connection and disconnection, synchronous emission on
// the emitting thread, and slots called on a snapshot of the slot list.

#include <mutex>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

namespace sigslot {

/// A signal with arguments `T...` whose slot list is guarded by a `Lockable` (for the
/// library always `std::mutex`). Connect with `connect(fn)`, emit with `operator()`.
template <typename Lockable, typename... T>
using signal_base =
    typename boost::signals2::signal_type<void(T...),
                                          boost::signals2::keywords::mutex_type<Lockable>>::type;

/// Handle of one slot; `disconnect()` cuts it. Destroying the handle leaves the slot.
using connection = boost::signals2::connection;

/// A connection that cuts its slot when it is destroyed.
using scoped_connection = boost::signals2::scoped_connection;

}  // namespace sigslot
