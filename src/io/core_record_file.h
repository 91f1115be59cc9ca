// One file of a recording as the engine follows it: the frames the file
// consumer has written, and, when the library's name was already taken by a
// file, the temporary sibling written instead until the recording ends.
#pragma once
#include <framework/mlt.h>

#include <atomic>
#include <memory>
#include <string>

#include "io_ctx.h"

struct record_file {
  std::atomic<int> frames{0};  // counted as the file consumer shows them
  std::atomic<bool> closing{false};  // the file takes no more frames
  std::atomic<bool> started{false};  // set with first_vitc by the consumer's thread
  std::string first_vitc;            // the input's VITC of the first frame taken
  std::string target;          // the file the library names
  std::string temp;            // written instead of target; empty when target was free
};

// A record file consumer that has been taken off the chain, with what the
// library needs to hear about it.
struct record_finished {
  std::string object;
  std::string cookie;
  std::shared_ptr<record_file> file;
};

// Attaches a new record file to consumer: it counts the frames shown, and
// its gate ends the consumer (a frame at speed 0, not written) on a frame
// the capture did not render (the empty frame handed out at the stop) or
// on any frame once the file is closing.
std::shared_ptr<record_file> record_file_attach(mlt_consumer consumer, const std::string& target,
                                                const std::string& temp);
// The record file of a consumer made by the recording (null for others).
std::shared_ptr<record_file> record_file_of(mlt_consumer consumer);
// What the library must hear about consumer once it is stopped.
record_finished record_file_take(mlt_consumer consumer);
// After the file consumer is stopped and closed. kept: the recording ran
// (Stop while recording, RecordNext), else it was only cued. A new file is
// registered when kept and deleted through the library otherwise; a
// temporary sibling replaces its target when kept and a frame was written,
// and is removed otherwise, with nothing sent to the library.
void record_file_finish(io_ctx* ctx, const record_finished& done, bool kept);
