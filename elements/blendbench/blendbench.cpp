// blendbench: times uploads, two-source blends, an 18-source blend and
// downloads of three 1920 x 1080 BGRA pictures on the elements' GPU, and
// writes the three results beside the program's name for inspection.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "elements_backend.h"
#include "matrix.h"
#include "test_pictures.h"

namespace {

// The file name the messages carry, as on every build of the benchmark.
const char kSource[] = "blendbench.cu";

// Set at the start of main, before the first CHECK_CUDA, because check_cuda asks it for the error
// text.
ElementsBackend* be;

// Ends the process at the first non-zero result, so the code after a CHECK_CUDA can rely on the
// call having worked. Nothing allocated before is released on this path.
void check_cuda(int result, const char* file, int line) {
  if (result == 0) return;
  printf("%s in %s at line %d\n", be->error_string(result), file, line);
  fflush(stdout);
  exit(1);
}
#define CHECK_CUDA(call) check_cuda((call), kSource, __LINE__)

// Seconds and nanoseconds are joined into one count, so 2 s and 5 ns give 2000000005. The
// monotonic clock keeps differences right when the wall clock is set.
long clock_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

long iterations() {
  const char* v = getenv("VANTREL_BLENDBENCH_ITERATIONS");
  if (!v) return 1000;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  // The whole text must be a positive decimal number: "250" gives 250, while "", "0", "-5" and
  // "10x" fall back to 1000.
  return (*v && !*end && n > 0) ? n : 1000;
}

bool write_result(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    fprintf(stderr, "blendbench: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    // An interrupted write has stored nothing, so the same range is tried again with done
    // unchanged.
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure, or the loop could spin without progress; errno is only
    // meaningful when the result is negative.
    if (w <= 0) {
      fprintf(stderr, "blendbench: cannot write %s: %s\n", path.c_str(), w < 0 ? strerror(errno) : "short write");
      close(fd);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (close(fd) != 0) {
    fprintf(stderr, "blendbench: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  be = elements_backend();
  const long n = iterations();
  printf("Hello from cuda ");

  int device = 0;
  CHECK_CUDA(be->get_device(&device));
  elements_device_props props;
  CHECK_CUDA(be->get_properties(&props, device));
  if (!props.canMapHostMemory) {
    printf("Device can not map memory.\n");
    return 0;
  }
  CHECK_CUDA(be->set_device_flags_map_host());

  std::unique_ptr<uint8_t[]> pictures[3];
  frame_desc desc[3];
  for (int k = 0; k < 3; ++k) {
    pictures[k].reset(new uint8_t[PICTURE_BYTES]);
    test_picture_fill(k + 1, pictures[k].get());
    frame_desc_init(&desc[k], pictures[k].get());
  }
  // 1080 rows of 7680 bytes make 8294400 bytes, the size of each buffer and copy below.
  const size_t size = static_cast<size_t>(desc[0].height) * static_cast<size_t>(desc[0].stride);
  elements_stream s[3];
  void* host[3];
  void* dev_in[3];
  void* dev_out[3];
  for (auto& st : s) be->stream_create(&st);
  for (auto& h : host) CHECK_CUDA(be->host_alloc(&h, size));
  for (auto& d : dev_in) CHECK_CUDA(be->device_alloc(&d, size));
  for (auto& d : dev_out) CHECK_CUDA(be->device_alloc(&d, size));
  // Indices start at 0 while picture numbers start at 1: in(0) holds picture 1, the opaque one.
  auto in = [&](int k) { return static_cast<uint8_t*>(dev_in[k]); };
  auto out = [&](int k) { return static_cast<uint8_t*>(dev_out[k]); };

  fprintf(stderr, "%s:%d copy to dev: %ld times.... \n", kSource, __LINE__, n);
  long t0 = clock_ns();
  for (long i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) CHECK_CUDA(be->copy_async(dev_in[k], desc[k].pixels, size, ELEMENTS_COPY_TO_DEVICE, s[k]));
    // Waiting inside the timed loop makes the figure cover finished copies, not just queued ones.
    for (auto st : s) be->stream_synchronize(st);
  }
  // Each round makes three copies, so the time is per copy: 6 s for 1000 rounds gives 6000000000 /
  // 3000 = 2000000 ns.
  fprintf(stderr, "%s:%d takes: %ld ns\n\n", kSource, __LINE__, (clock_ns() - t0) / (3 * n));

  vantrel_elements_matrix_cuda_threads_init(0);
  be->stream_synchronize(s[0]);

  const int w = desc[0].width, h = desc[0].height, pitch = desc[0].stride;
  fprintf(stderr, "%s:%d blending: %ld times.... \n", kSource, __LINE__, n);
  t0 = clock_ns();
  for (long i = 0; i < n; ++i) {
    // The first source lies on top. The three blends only read the inputs and each writes its own
    // output, so the streams need no order among themselves.
    cu_blend_2to1(w, h, in(1), 255, 255, in(0), 255, 255, out(0), pitch, s[0], 0);
    cu_blend_2to1(w, h, in(0), 255, 255, in(1), 255, 255, out(1), pitch, s[1], 0);
    cu_blend_2to1(w, h, in(1), 255, 255, in(2), 255, 255, out(2), pitch, s[2], 0);
    for (auto st : s) be->stream_synchronize(st);
  }
  fprintf(stderr, "%s:%d takes: %ld ns\n\n", kSource, __LINE__, (clock_ns() - t0) / (3 * n));

  be->stream_synchronize(s[0]);
  blend_layer layers[BLEND_LAYERS];
  // Each picture fills six of the 18 slots. The alphas are low, so an opaque pixel at alpha 19
  // adds only 255 * 19 / 255 = 19; the pixel never becomes opaque and the blend's early stop is
  // not taken.
  for (int k = 0; k < BLEND_LAYERS; k += 3) {
    layers[k] = {in(1), 15, 16};
    layers[k + 1] = {in(2), 17, 18};
    layers[k + 2] = {in(0), 19, 20};
  }
  fprintf(stderr, "%s:%d blending: %ld times.... \n", kSource, __LINE__, n);
  t0 = clock_ns();
  for (long i = 0; i < n; ++i) {
    // This overwrites the two-source result in out(0), so the first file written holds the
    // 18-source blend.
    cu_blend_18to1(w, h, layers, out(0), pitch, s[0], 0);
    be->stream_synchronize(s[0]);
  }
  fprintf(stderr, "%s:%d takes: %ld ns\n\n", kSource, __LINE__, (clock_ns() - t0) / n);

  fprintf(stderr, "%s:%d copy from dev: %ld.... \n", kSource, __LINE__, n);
  t0 = clock_ns();
  for (long i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) CHECK_CUDA(be->copy_async(host[k], dev_out[k], size, ELEMENTS_COPY_TO_HOST, s[k]));
    for (auto st : s) be->stream_synchronize(st);
  }
  fprintf(stderr, "%s:%d takes: %ld ns\n\n", kSource, __LINE__, (clock_ns() - t0) / (3 * n));

  // The whole name is kept: a cut name would send all three results to
  // one file.
  int status = 0;
  // A failed write skips the remaining files, but the buffers and streams are still released
  // before status is returned.
  for (int k = 0; k < 3 && status == 0; ++k) {
    char suffix[16];
    // The precision pads to two digits, giving "-00.data" to "-02.data", which fit in the 16
    // bytes.
    snprintf(suffix, sizeof suffix, "-%.02d.data", k);
    if (!write_result(std::string(argv[0]) + suffix, static_cast<uint8_t*>(host[k]), size)) status = 1;
  }

  // The last download round waited for all three streams, so no copy still uses these buffers.
  for (auto d : dev_in) CHECK_CUDA(be->device_free(d));
  for (auto d : dev_out) CHECK_CUDA(be->device_free(d));
  for (auto h2 : host) CHECK_CUDA(be->host_free(h2));
  for (auto st : s) be->stream_destroy(st);
  return status;
}
