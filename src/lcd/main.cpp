// VantrelLCD: the machine's state on the front-panel 20x4 display.
#include "lcd.h"
#include "log.h"
#include "service_log.h"
#include "signals.h"
#include "vantrel_transport.h"

int main(int argc, char** argv) {
  sig_block_stop_signals();
  lcd_ctx* ctx = nullptr;
  if (lcd_ctx_new(&ctx) != 0) return -12;
  ctx->stop = &stop_counter;
  int r = opts_parse(ctx, argc, argv);
  if (r) {
    utils_ctx_free(&ctx);
    return r;
  }
  if (service_open_log(ctx->common, LCD_PROGRAM, LCD_VERSION)) {
    utils_ctx_free(&ctx);
    return 1;
  }
  // No server to stop: the page loop watches the counter.
  sighandler_install(nullptr);
  vantrel_init(LCD_PROGRAM, LCD_VERSION);
  lcd_loop(ctx);
  vantrel_cleanup();
  sighandler_release();
  utils_ctx_free(&ctx);
  service_close_log();
  return 0;
}
