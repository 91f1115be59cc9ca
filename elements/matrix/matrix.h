// Client of the video matrix: attach and register, frame references per
// process, the tick, frame mapping and launch geometry. The owner's create,
// initialise and release operations live here too, since they define the
// segment. Results are 0 (or a count or index) on success and a negative
// errno value on failure; a NULL segment gives -22.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "matrix_layout.h"

// The longest a tick wait blocks: callers re-check the stop counter between
// waits, so an owner that stopped ticking never hangs them.
constexpr int MATRIX_TICK_WAIT_MS = 200;

// Owner side.
int vantrel_elements_matrix_create(vantrel_elements_matrix** out, const char* path);
int vantrel_elements_matrix_init_sync(vantrel_elements_matrix* m);
int vantrel_elements_matrix_release(vantrel_elements_matrix* m);
// Publishes frame idx (or MATRIX_NO_FRAME) at outputs[output]; the caller's
// reference, held under the owner pid, passes to the table and the frame
// replaced loses the table's one. -34 for a bad output or index.
int vantrel_elements_matrix_owner_set_output(vantrel_elements_matrix* m, int output, int idx);
// Takes the frame out of inputs[input] (the table becomes MATRIX_NO_FRAME
// and its owner reference is dropped); returns the frame index taken, or
// MATRIX_NO_FRAME, or -34 for a bad input.
int vantrel_elements_matrix_owner_take_input(vantrel_elements_matrix* m, int input);
// Advances the tick counter, stamps the tick time and wakes every waiter;
// returns the new counter.
int64_t vantrel_elements_matrix_owner_tick(vantrel_elements_matrix* m);

// Client side.
int vantrel_elements_matrix_attach(vantrel_elements_matrix** out, const char* path);
int vantrel_elements_matrix_detach(vantrel_elements_matrix* m);
int vantrel_elements_matrix_lock(vantrel_elements_matrix* m);
int vantrel_elements_matrix_unlock(vantrel_elements_matrix* m);

int vantrel_elements_matrix_frame_incref_int(vantrel_elements_matrix* m, int idx, pid_t pid);
int vantrel_elements_matrix_frame_decref_int(vantrel_elements_matrix* m, int idx, pid_t pid);
int vantrel_elements_matrix_frame_incref(vantrel_elements_matrix* m, int idx);
int vantrel_elements_matrix_frame_decref(vantrel_elements_matrix* m, int idx);

int vantrel_elements_matrix_set_input(vantrel_elements_matrix* m, int input, int idx);
int vantrel_elements_matrix_get_output(vantrel_elements_matrix* m, int output);
int vantrel_elements_matrix_get_input(vantrel_elements_matrix* m, int n);
int vantrel_elements_matrix_frame_get_free(vantrel_elements_matrix* m);
int vantrel_elements_matrix_set_route(vantrel_elements_matrix* m, int n, int value);

// Tick waits: each returns with the segment mutex held (the caller reads
// what it needs, then unlocks), after a tick the calling thread has not yet
// returned with, or after MATRIX_TICK_WAIT_MS with -110.
int vantrel_elements_matrix_wait(vantrel_elements_matrix* m);
int vantrel_elements_matrix_wait_tick(vantrel_elements_matrix* m, uint64_t* tick_out, uint64_t* time_out);
int vantrel_elements_matrix_wait_frame_tick(vantrel_elements_matrix* m, uint64_t* tick_out, uint64_t* time_out);

int64_t vantrel_elements_matrix_late_ns(vantrel_elements_matrix* m, uint64_t tick_time);
int64_t vantrel_elements_matrix_late_field_ns(vantrel_elements_matrix* m, uint64_t tick_time, int64_t* period_out);
void vantrel_elements_matrix_attach_delay();

// Raw monotonic clock in nanoseconds, the clock of the tick time.
uint64_t vantrel_elements_matrix_now_ns();

// GPU side (through the elements backend).
int vantrel_elements_cuda_device();
int vantrel_elements_matrix_cuda_threads_init(int device);
int vantrel_elements_matrix_cuda_block_dims(int width, int height, int* bx_log2, int* by_log2, int* bz_log2);
int vantrel_elements_matrix_map(vantrel_elements_matrix* m, void** ptrs);
int vantrel_elements_matrix_unmap(vantrel_elements_matrix* m, void** ptrs);
const char* vantrel_elements_cuda_error_name(int code);

// Tests only: the threads per block that the launch geometry uses.
void vantrel_elements_matrix_test_set_max_threads(int max_threads);
