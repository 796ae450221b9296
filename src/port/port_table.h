// SPDX-License-Identifier: MIT
// The handles of the open port objects: a slot number and the slot's
// generation, so a handle kept after its port was closed never reaches a
// port opened later in the same slot, and a made-up one reaches nothing.
#pragma once

#include "port/port_object.h"
#include "zorvane_port.h"

namespace zorvane {

// How many port objects may be open at once.
inline constexpr uint32_t kMaxPortObjects = 1024;

// A handle for `object`, or 0 when every slot is taken.
zorvane_handle AddPortObject(PortObjectRef object);
// The port of `handle`, or null.
PortObjectRef FindPortObject(zorvane_handle handle);
// Takes the port of `handle` out of the table (null when it has none), so
// later calls with the handle find nothing.
PortObjectRef RemovePortObject(zorvane_handle handle);

}  // namespace zorvane
