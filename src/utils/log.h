// Process-wide log module: callers queue formatted lines, one writer thread
// appends them to the log file (and echoes them to stderr) and rotates it.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <functional>

enum log_kind { LOG_INFO = 0, LOG_ERROR = 1, LOG_DIAG = 2 };

int log_open(const char* path, int64_t interval_s);
int log_close();
int log_set_echo(int on);
int log_set_level(int level);
int log_msg(int kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int log_level_msg(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
int log_level_vmsg(int level, const char* file, int line, const char* func, const char* fmt, va_list ap);

// Most lines the queue holds before new ones are refused.
constexpr int LOG_QUEUE_CAP = 128000;

// Test hooks: a clock in seconds for rotation, and a hold on the writer so
// the queue can be filled deterministically.
void log_test_set_clock(std::function<int64_t()> now_s);
void log_test_hold_writer(bool hold);
int log_test_queued();
