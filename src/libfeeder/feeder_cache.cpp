/*
 * Keeps recent transfer requests in the slots of inst->cache so that the same object is not asked
 * for again too soon; added == 0 marks a free slot.
 */
#include <cstring>

#include "feeder.h"

int req_cache_expire(feeder_instance* inst, int64_t now) {
  int n = 0;
  for (auto& slot : inst->cache) {
    // An entry stored at time t still blocks at t + FEEDER_CACHE_SECONDS and goes just after.
    if (slot.added != 0 && slot.added + FEEDER_CACHE_SECONDS < now) {
      slot.added = 0;
      slot.req.reset();
      ++n;
    }
  }
  return n;
}

bool req_cache_allowed(const feeder_instance* inst, const vantrel_transfer_request& req) {
  for (const auto& slot : inst->cache) {
    if (slot.added == 0 || !slot.req) continue;
    // object_remote is not compared: the same object on another path is refused too.
    if (strcmp(slot.req->target, req.target) == 0 && strcmp(slot.req->object_local, req.object_local) == 0) {
      return false;
    }
  }
  return true;
}

void req_cache_store(feeder_instance* inst, int64_t now, const vantrel_transfer_request& req) {
  req_cache_expire(inst, now);
  feeder_cache_slot* into = nullptr;
  for (auto& slot : inst->cache) {
    if (slot.added == 0) {
      into = &slot;
      break;
    }
  }
  if (!into) {
    // Full: the oldest goes (the first of equal times).
    into = &inst->cache[0];
    for (auto& slot : inst->cache) {
      if (slot.added < into->added) into = &slot;
    }
  }
  into->added = now;
  into->req = std::make_unique<vantrel_transfer_request>(req);
}
