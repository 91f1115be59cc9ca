// A backend whose every call fails with one text: a build without CUDA, or
// a backend name this process refused.
#include <string>

#include "elements_backend.h"

namespace {

// Calls that hand out a pointer, context or stream set it to NULL before failing, so a caller that
// ignores the result does not hold an uninitialised value. get_device and get_properties leave
// their outputs untouched.
class UnavailableBackend : public ElementsBackend {
 public:
  explicit UnavailableBackend(const char* why) : why_(why) {}
  const char* name() const override { return "unavailable"; }
  // The code is ignored, so check_cuda prints the reason itself, such as "no CUDA support in this
  // build".
  const char* error_string(int) const override { return why_.c_str(); }

  int get_device(int*) override { return kFail; }
  int set_device(int) override { return kFail; }
  int get_properties(elements_device_props*, int) override { return kFail; }
  int set_device_flags_map_host() override { return kFail; }
  int driver_init() override { return kFail; }
  int context_create(void** ctx, unsigned, int) override {
    *ctx = nullptr;
    return kFail;
  }
  int context_destroy(void*) override { return kFail; }
  int ipc_open(void** ptr, const uint8_t*) override {
    *ptr = nullptr;
    return kFail;
  }
  int ipc_close(void*) override { return kFail; }
  int stream_create(elements_stream* stream) override {
    *stream = nullptr;
    return kFail;
  }
  int stream_destroy(elements_stream) override { return kFail; }
  int stream_synchronize(elements_stream) override { return kFail; }
  int device_alloc(void** ptr, size_t) override {
    *ptr = nullptr;
    return kFail;
  }
  int device_free(void*) override { return kFail; }
  int host_alloc(void** ptr, size_t) override {
    *ptr = nullptr;
    return kFail;
  }
  int host_free(void*) override { return kFail; }
  int copy_async(void*, const void*, size_t, elements_copy_kind, elements_stream) override { return kFail; }
  int blend_1over1(int, int, const uint8_t*, uint8_t*, int, elements_stream, int) override { return kFail; }
  int blend_2to1(int, int, const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t*, int,
                 elements_stream, int) override {
    return kFail;
  }
  // With no result to return, this leaves dst as it was; callers learn of the failure from the
  // other calls.
  void blend_18to1(int, int, const blend_layer*, uint8_t*, int, elements_stream, int) override {}

 private:
  static constexpr int kFail = ELEMENTS_ERROR_NOT_SUPPORTED;
  // Holds its own copy, so the text passed in need not outlive the constructor.
  std::string why_;
};

}  // namespace

// Each call makes a new object. The callers keep it in a function's static, directly or through
// choose(), so repeated lookups do not allocate again.
ElementsBackend* elements_backend_unavailable(const char* why) {
  return new UnavailableBackend(why);  // one per process, kept to the end
}
