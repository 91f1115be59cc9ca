// Signal handling of every program: stop signals are blocked in all threads
// from the start of main, and one signal thread does the handler's work.
#pragma once
#include <atomic>
#include <functional>
#include <initializer_list>

// Process-wide count of stop signals; worker threads poll it.
extern std::atomic<int> stop_counter;

// Blocks SIGINT, SIGTERM, SIGHUP, SIGALRM (and the extra signals given) in
// the calling thread; call first in main, before any thread starts.
void sig_block_stop_signals(std::initializer_list<int> extra = {});

// Starts the signal thread. For SIGINT, SIGTERM, SIGHUP and SIGALRM it logs
// "sighandler: [pid] catched sig", calls first_stop on the first one only,
// then increments stop_counter. SIGPIPE is only logged
// ("sighandler_ignore: ..."). Extra signals blocked at start go to on_extra.
// every_stop runs on every stop signal after stop_counter was raised: a
// worker that checks the counter before it starts something and then holds
// a lock the hook takes can never start it unseen by the hook.
int sighandler_install(std::function<void(int)> first_stop, std::function<void(int)> on_extra = nullptr,
                       std::function<void(int)> every_stop = nullptr);
// Ends the signal thread (at the end of main).
void sighandler_release();
