// Small stateless helpers every program links: bounded strings, clocks,
// directories and files, the path sanitiser, processes.
#pragma once
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Strings
size_t utils_strnlen(const char* s, size_t bound);
void* utils_memcpy(void* dst, const void* src, size_t n);
size_t utils_strlcpy(char* dst, const char* src, size_t size);
size_t utils_strlcat(char* dst, const char* src, size_t size);
char* utils_strip_tnr(char* s);

// Clocks
int64_t utils_now_ms();
int64_t utils_now_us();
int64_t utils_monotonic_ns();
int64_t utils_timeval_diff_us(const struct timeval* a, const struct timeval* b);

// Files and paths
int utils_mkdir_p(char* path, mode_t mode);
int utils_mkdir_p(const std::string& path, mode_t mode);
int utils_rmdir_r(const char* path);
int utils_load_file(const char* path, char** out, int32_t* len);
int utils_fs_space(const char* path, uint64_t* free_bytes, uint64_t* total_bytes);
// Returns dst, or a new 4096-byte heap buffer (free()) when dst is null.
char* utils_path_sanitize(const char* src, char* dst);
std::string utils_path_sanitize(const std::string& src);
// Candidate sub-directories end with a null pointer.
char* utils_find_near_exe(char* out, size_t size, const char* name, ...) __attribute__((sentinel));
std::string utils_exe_dir();

// Processes
int utils_daemonize();
int utils_spawn_wait(const char* program, pid_t* child, char* const argv[], char* const envp[],
                     const char* stdout_path, const char* stderr_path);
int utils_exec_wait(const char* program, pid_t* child, char* const argv[], char* const envp[],
                    const char* stdout_path, const char* stderr_path);

// What a new child does before execve, prepared by the parent before it
// starts (the child of a threaded process may only make async-signal-safe
// calls): default dispositions for every signal the parent catches and an
// empty signal mask, then the optional
// steps below, descriptors 0..2 from fd[] (or opened from path[], default
// /dev/null; output files truncated), every other descriptor closed,
// execve. Any failure ends the child with exit code 128.
struct utils_child_setup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // nullptr: an empty environment
  int fd[3] = {-1, -1, -1};
  const char* path[3] = {nullptr, nullptr, nullptr};
  bool ignore_sigpipe = false;
  int umask_value = -1;  // < 0: inherited
  bool new_session = false;
  const char* chdir_to = nullptr;
  // Runs in the child after the signal reset; must be async-signal-safe.
  void (*before_exec)(void*) = nullptr;
  void* before_exec_arg = nullptr;
};
[[noreturn]] void utils_child_exec(const utils_child_setup& setup);
// Starts the child of setup (utils_child_exec) and returns its pid, or
// -errno when no child could be made. The child shares the caller's memory
// until its execve, as with vfork, and the calling thread waits until then:
// a fork of a large threaded process copies its page tables and makes every
// page copy-on-write for both sides, milliseconds on a virtual machine
// before the child even runs. A failed execve shows as exit code 128.
pid_t utils_child_start(const utils_child_setup& setup);
int ioprio_set(int which, int who, int prio);
