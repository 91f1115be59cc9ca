// The mixer's control server: the VantrelElementsABMix.* methods. They only
// write pending commands into the state; the frame loop carries them out.
#pragma once
#include "abmix_instance.h"

constexpr const char* ABMIX_PROGRAM = "VantrelElementsABMix";
constexpr const char* ABMIX_VERSION = "v1.0-726-g76bf47d";

// 0; -22 without an instance; -14 after logging a failed library step.
int ctl_init(mixer_instance* in);
// Serves until ctl_stop.
int ctl_run(mixer_instance* in);
int ctl_stop(mixer_instance* in);
int ctl_release(mixer_instance* in);
// The control thread's body: ctl_run, then ctl_release.
void ctl_thread(mixer_instance* in);
// The server's port once ctl_init has bound it (tests use an ephemeral one).
unsigned int ctl_bound_port(mixer_instance* in);
