/*
 * Builds the mixer's instance with each DSK and SRC entry unassigned at -1, and deletes it.
 */
#include "abmix_instance.h"

#include "signals.h"

mixer_instance* mixer_instance_new() {
  auto* in = new mixer_instance();
  for (auto& d : in->DSK) d = -1;
  for (auto& s : in->SRC) s = -1;
  abmix_state_defaults(&in->state);
  in->stop_counter = &stop_counter;
  return in;
}

void mixer_instance_free(mixer_instance* in) { delete in; }
