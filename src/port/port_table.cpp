// SPDX-License-Identifier: MIT
#include "port/port_table.h"

#include <array>
#include <mutex>

#include "platform/never_destroyed.h"

namespace zorvane {
namespace {

constexpr uint32_t kSlotBits = 10;
static_assert((1u << kSlotBits) == kMaxPortObjects);
constexpr uint32_t kGenerationLimit = 1u << (32 - kSlotBits);

struct Slot {
  uint32_t generation = 1;  // never 0, so no handle is 0
  PortObjectRef object;
};

struct Table {
  std::mutex lock;
  std::array<Slot, kMaxPortObjects> slots;
  // Slots are handed out round the table, so one is reused as late as can
  // be and its generations last.
  uint32_t next = 0;
};

Table& PortTable() {
  // Never destroyed: a port's worker may still end while the process exits.
  static NeverDestroyed<Table> table;
  return table.Get();
}

zorvane_handle HandleOf(uint32_t index, uint32_t generation) { return (generation << kSlotBits) | index; }

}  // namespace

zorvane_handle AddPortObject(PortObjectRef object) {
  Table& table = PortTable();
  std::lock_guard lock(table.lock);
  for (uint32_t tried = 0; tried < kMaxPortObjects; ++tried) {
    const uint32_t index = (table.next + tried) % kMaxPortObjects;
    Slot& slot = table.slots[index];
    if (slot.object) continue;
    slot.object = std::move(object);
    table.next = (index + 1) % kMaxPortObjects;
    return HandleOf(index, slot.generation);
  }
  return 0;
}

PortObjectRef FindPortObject(zorvane_handle handle) {
  Table& table = PortTable();
  const uint32_t index = handle % kMaxPortObjects;
  std::lock_guard lock(table.lock);
  const Slot& slot = table.slots[index];
  if (!slot.object || HandleOf(index, slot.generation) != handle) return nullptr;
  return slot.object;
}

PortObjectRef RemovePortObject(zorvane_handle handle) {
  Table& table = PortTable();
  const uint32_t index = handle % kMaxPortObjects;
  std::lock_guard lock(table.lock);
  Slot& slot = table.slots[index];
  if (!slot.object || HandleOf(index, slot.generation) != handle) return nullptr;
  slot.generation = slot.generation + 1 == kGenerationLimit ? 1 : slot.generation + 1;
  return std::move(slot.object);
}

}  // namespace zorvane
