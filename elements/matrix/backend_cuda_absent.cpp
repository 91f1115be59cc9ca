// Built without a CUDA compiler: the cuda backend cannot run.
#include "elements_backend.h"

ElementsBackend* elements_backend_cuda() {
  static ElementsBackend* backend = elements_backend_unavailable("no CUDA support in this build");
  return backend;
}
