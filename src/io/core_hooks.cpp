#include "core_hooks.h"

core_hooks& core_hooks_get() {
  static core_hooks hooks;
  return hooks;
}
