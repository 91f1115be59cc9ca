/*
 * Builds the mixer's outgoing Oxtel messages and hands each to oxtel_send for all clients. Short
 * messages of fixed shape go through send_format, while those carrying a name or text are put
 * together in a string.
 */
#include <cstdarg>
#include <cstdio>
#include <string>

#include "oxtel_transport.h"

namespace {

// Formats one message and sends it to every client.
__attribute__((format(printf, 2, 3))) int send_format(oxtel_ctx* ctx, const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -22;
  // vsnprintf returns the length the full text would have, so a cut message is sent as the 63
  // characters that buf really holds.
  return oxtel_send(ctx, -1, buf, n < static_cast<int>(sizeof buf) ? n : static_cast<int>(sizeof buf) - 1);
}

}  // namespace

int oxtel_send_enquire_video_tallies(oxtel_ctx* ctx) { return send_format(ctx, "Y6"); }

int oxtel_send_video_tallies_state(oxtel_ctx* ctx, int enabled) { return send_format(ctx, enabled ? "Y61" : "Y60"); }

int oxtel_send_video_tallies(oxtel_ctx* ctx, int ab, int k0, int k1) {
  // Widths are minimums, so a value above 15 in a one-digit field shifts all that follow. With ab
  // 3, k0 1 and k1 0 the message is "Y6310000000".
  return send_format(ctx, "Y6%1x%1x%1x%1x%1x%02x%02x", ab, k0, k1, 0, 0, 0, 0);
}

int oxtel_send_keyer_tally(oxtel_ctx* ctx, int keyer, int tally) { return send_format(ctx, "3%1X %1X", keyer, tally); }

int oxtel_send_enquire_mixer_input(oxtel_ctx* ctx, int input) { return send_format(ctx, "UE%1X", input); }

int oxtel_send_mixer_input(oxtel_ctx* ctx, int input, int source) {
  return send_format(ctx, "UE%1X%1X", input, source);
}

int oxtel_send_load_image(oxtel_ctx* ctx, int store, const char* name) {
  char head[16];
  int n = snprintf(head, sizeof head, "R0%1x", store);
  // A string, because a long name would be cut in send_format's 64 bytes; a null name sends the
  // head alone.
  std::string msg(head, static_cast<size_t>(n));
  msg += name ? name : "";
  return oxtel_send(ctx, -1, msg.data(), static_cast<int>(msg.size()));
}

int oxtel_send_update_text_field(oxtel_ctx* ctx, int layer, int box, int flags, const char* text) {
  char head[32];
  int n = snprintf(head, sizeof head, "Z0%1x%02x%1x", layer, box, flags);
  std::string msg(head, static_cast<size_t>(n));
  char escaped[OXTEL_BUFFER];
  // Taking n off the capacity keeps head and text together below OXTEL_BUFFER. Layer 0, box 1,
  // flags 1 and "a:b" give "Z00011a\3Ab", where the escape keeps the colon from ending the message
  // early.
  int e = oxtel_escape(escaped, sizeof escaped - static_cast<size_t>(n), text ? text : "", 0);
  msg.append(escaped, static_cast<size_t>(e));
  return oxtel_send(ctx, -1, msg.data(), static_cast<int>(msg.size()));
}

int oxtel_send_render_box(oxtel_ctx* ctx, int layer, int box) { return send_format(ctx, "Z3%1x%02x", layer, box); }

int oxtel_send_restart_animation(oxtel_ctx* ctx, int layer) { return send_format(ctx, "S4%1x", layer); }

int oxtel_send_stop_animation(oxtel_ctx* ctx, int layer, int flags) {
  return send_format(ctx, "S1%1X%1X", layer, flags);
}
