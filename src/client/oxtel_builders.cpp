#include <cstdio>
#include <cstring>
#include <string>

#include "oxtel_transport.h"

namespace {

int send_text(oxtel_ctx* ctx, const char* text) {
  return oxtel_send(ctx, -1, text, static_cast<int>(strlen(text)));
}

}  // namespace

int oxtel_send_enquire_video_tallies(oxtel_ctx* ctx) { return send_text(ctx, "Y6"); }

int oxtel_send_video_tallies_state(oxtel_ctx* ctx, int enabled) { return send_text(ctx, enabled ? "Y61" : "Y60"); }

int oxtel_send_video_tallies(oxtel_ctx* ctx, int ab, int k0, int k1) {
  char buf[64];
  snprintf(buf, sizeof buf, "Y6%1x%1x%1x%1x%1x%02x%02x", ab, k0, k1, 0, 0, 0, 0);
  return send_text(ctx, buf);
}

int oxtel_send_keyer_tally(oxtel_ctx* ctx, int keyer, int tally) {
  char buf[32];
  snprintf(buf, sizeof buf, "3%1X %1X", keyer, tally);
  return send_text(ctx, buf);
}

int oxtel_send_enquire_mixer_input(oxtel_ctx* ctx, int input) {
  char buf[32];
  snprintf(buf, sizeof buf, "UE%1X", input);
  return send_text(ctx, buf);
}

int oxtel_send_mixer_input(oxtel_ctx* ctx, int input, int source) {
  char buf[32];
  snprintf(buf, sizeof buf, "UE%1X%1X", input, source);
  return send_text(ctx, buf);
}

int oxtel_send_load_image(oxtel_ctx* ctx, int store, const char* name) {
  std::string msg(32, '\0');
  msg.resize(static_cast<size_t>(snprintf(msg.data(), msg.size(), "R0%1x", store)));
  msg += name ? name : "";
  return oxtel_send(ctx, -1, msg.data(), static_cast<int>(msg.size()));
}

int oxtel_send_update_text_field(oxtel_ctx* ctx, int layer, int box, int flags, const char* text) {
  char head[32];
  int n = snprintf(head, sizeof head, "Z0%1x%02x%1x", layer, box, flags);
  std::string msg(head, static_cast<size_t>(n));
  char escaped[OXTEL_BUFFER];
  int e = oxtel_escape(escaped, sizeof escaped - static_cast<size_t>(n), text ? text : "", 0);
  msg.append(escaped, static_cast<size_t>(e));
  return oxtel_send(ctx, -1, msg.data(), static_cast<int>(msg.size()));
}

int oxtel_send_render_box(oxtel_ctx* ctx, int layer, int box) {
  char buf[32];
  snprintf(buf, sizeof buf, "Z3%1x%02x", layer, box);
  return send_text(ctx, buf);
}

int oxtel_send_restart_animation(oxtel_ctx* ctx, int layer) {
  char buf[32];
  snprintf(buf, sizeof buf, "S4%1x", layer);
  return send_text(ctx, buf);
}

int oxtel_send_stop_animation(oxtel_ctx* ctx, int layer, int flags) {
  char buf[32];
  snprintf(buf, sizeof buf, "S1%1X%1X", layer, flags);
  return send_text(ctx, buf);
}
