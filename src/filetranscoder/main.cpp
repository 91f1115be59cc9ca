// VantrelFileTranscoder: transcodes library files as queued requests.
#include "reqsvc.h"

int main(int argc, char** argv) {
  static const reqsvc_program program = {"VantrelFileTranscoder", 7001, 1, false};
  return reqsvc_main(program, argc, argv);
}
