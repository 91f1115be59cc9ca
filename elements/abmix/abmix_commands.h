// The pending commands that both control paths (XML-RPC and Oxtel) write
// into the state, under the state mutex; the frame loop carries them out.
#pragma once
#include "abmix_instance.h"

// Keyer cut or fade for layers 0..31 (another layer changes nothing); a
// fade duration below 1 becomes 25.
void abmix_cut_keyer(mixer_instance* in, int layer, int dir);
void abmix_fade_keyer(mixer_instance* in, int layer, int dir, int dur);
// An A/B cut ('A', 'B', 'C') or fade ('a', 'b', 'c' with its duration,
// below 1 becoming 25).
void abmix_ab_cut(mixer_instance* in, int cmd);
void abmix_ab_fade(mixer_instance* in, int cmd, int dur);
// Feeds mixer input 0 (A) or 1 (B) from source 0..15: 0 and amend + 1, or
// -34 with nothing changed.
int abmix_select_input(mixer_instance* in, int input, int source);
