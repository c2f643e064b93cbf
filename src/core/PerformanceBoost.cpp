/*
 * Keeps the level in one relaxed atomic, because readers need no ordering with other data.
 */
#include "core/PerformanceBoost.h"

#include <atomic>

namespace {
std::atomic<ViUInt16> level{0};
}  // namespace

ViUInt16 performanceBoost() { return level.load(std::memory_order_relaxed); }

void setPerformanceBoost(ViUInt16 value) { level.store(value, std::memory_order_relaxed); }
