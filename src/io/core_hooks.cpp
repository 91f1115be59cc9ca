#include "core_hooks.h"

#include "core_filters_wiring.h"

core_hooks& core_hooks_get() {
  // The filters library is always part of the engine: its hooks are set
  // from the start; the other modules add theirs before core_init.
  static core_hooks hooks = [] {
    core_hooks h;
    core_filters_install(h);
    return h;
  }();
  return hooks;
}
