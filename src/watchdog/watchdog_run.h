// Supervision: the supervisor thread that looks after every app each
// 100 ms, one forker thread per start, output capture and the stop round.
#pragma once
#include <future>

#include "watchdog.h"

// Logs the app count, stamps the amend counter, turns autorun into respawn
// and starts the supervisor thread.
int watchdog_respawner_start(instance* in);
void watchdog_respawner_join(instance* in);
// Cuts the supervisor thread's pause between passes short (a child ended).
void watchdog_respawner_wake(instance* in);
// Joins the app's last forker thread, if one was ever started.
void watchdog_forker_join(watchdog_app* app);
// Starts one run of the app; called by the supervisor thread with the
// instance locked, returns once the fork has happened: the child's pid, or
// -errno when it could not be forked.
long watchdog_forker_start(watchdog_app* app);
// Reads the stream's pipe (1 stdout, 2 stderr) until it is empty into the
// app's window and, when "<log>.sessions" exists, its session file.
// buf holds WATCHDOG_DRAIN_CHUNK bytes. Called with the instance locked.
void watchdog_drain_output(instance* in, watchdog_app* app, char* buf, int stream);
// On every stop signal, after the stop counter was raised: SIGINT once to
// every running child that has no pending stop.
void watchdog_stop_round(instance* in);
