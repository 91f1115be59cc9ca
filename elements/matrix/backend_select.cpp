// The process's backend, from VANTREL_ELEMENTS_BACKEND, and the launchers
// that queue on it.
#include <cstdlib>
#include <cstring>

#include "elements_backend.h"
#include "log.h"

namespace {

// Unset, empty and "cuda" all choose CUDA; the host backend has to be asked for by name. An
// unknown name is logged and gets a backend whose calls fail, not a silent fallback.
ElementsBackend* choose() {
  const char* v = getenv("VANTREL_ELEMENTS_BACKEND");
  if (!v || !*v || strcmp(v, "cuda") == 0) return elements_backend_cuda();
  if (strcmp(v, "host") == 0) return elements_backend_host();
  log_msg(LOG_ERROR, "elements_backend: unknown backend VANTREL_ELEMENTS_BACKEND=[%s] refused", v);
  return elements_backend_unavailable("unknown elements backend");
}

}  // namespace

ElementsBackend* elements_backend() {
  // Chosen once, on the first call, even if several threads arrive together; later changes to the
  // variable have no effect.
  static ElementsBackend* backend = choose();
  return backend;
}

int cu_blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch, elements_stream stream,
                    int yuva) {
  return elements_backend()->blend_1over1(width, height, src, dst, pitch, stream, yuva);
}

int cu_blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                  const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch,
                  elements_stream stream, int yuva) {
  return elements_backend()->blend_2to1(width, height, src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst,
                                        pitch, stream, yuva);
}

// Gives no result, so a caller cannot tell from it whether anything was drawn: on the unavailable
// backend dst simply keeps its bytes.
void cu_blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                    elements_stream stream, int yuva) {
  elements_backend()->blend_18to1(width, height, layers, dst, pitch, stream, yuva);
}
