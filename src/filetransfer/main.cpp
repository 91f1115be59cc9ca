// VantrelFileTransfer: copies files to and from remote targets as queued
// requests.
#include "reqsvc.h"

int main(int argc, char** argv) {
  static const reqsvc_program program = {"VantrelFileTransfer", 7000, 2, true};
  return reqsvc_main(program, argc, argv);
}
