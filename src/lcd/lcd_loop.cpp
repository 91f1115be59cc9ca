#include <chrono>
#include <cstdlib>
#include <thread>

#include "lcd.h"
#include "lcd_page.h"
#include "vantrel_io.h"
#include "vantrel_lib.h"

namespace {

constexpr int kWaitSteps = 100;
constexpr auto kWaitStep = std::chrono::milliseconds(100);

bool stopped(const lcd_ctx* ctx) { return ctx->stop && ctx->stop->load() != 0; }

// Shows the page, then waits out its 10 s in 100 steps that watch the stop
// counter; true when the loop is to end. The steps end at fixed times from
// the start of the page's calls, so neither the calls nor the write stretch
// the cycle, and a page that cannot be shown keeps the same timing.
bool show(lcd_ctx* ctx, const lcd_rows& rows, std::chrono::steady_clock::time_point slot) {
  const std::string r[4] = {rows[0], rows[1], rows[2], rows[3]};
  lcd_display(ctx, r);
  for (int i = 1; i <= kWaitSteps && !stopped(ctx); ++i) std::this_thread::sleep_until(slot + i * kWaitStep);
  return stopped(ctx);
}

lcd_lib_info lib_info(const lcd_ctx* ctx) {
  lcd_lib_info info;
  info.configured = !ctx->lib.empty();
  if (!info.configured) return info;
  lib_usage* u = nullptr;
  if (vantrel_lib_state(ctx->lib_url.c_str(), 0, &u) >= 0 && u) {
    info.ok = true;
    info.free_space = u->free_space;
    info.total_items = u->total_items;
  }
  free(u);
  return info;
}

lcd_channel_info channel_info(const lcd_ctx* ctx, size_t idx) {
  lcd_channel_info ch;
  ch.configured = idx < ctx->io_url.size();
  if (!ch.configured) return ch;
  vantrel_status st{};
  if (vantrel_getstatus(ctx->io_url[idx].c_str(), &st) < 0) return ch;
  ch.ok = true;
  ch.status = st.status;
  ch.speed = st.playlist_speed;
  ch.name = st.name;
  return ch;
}

lcd_rows channels_page(const lcd_ctx* ctx, size_t first) {
  lcd_channel_info ch[4];
  for (size_t i = 0; i < 4; ++i) ch[i] = channel_info(ctx, first + i);
  return lcd_page_channels(static_cast<int>(first) + 1, ch);
}

}  // namespace

void lcd_loop(lcd_ctx* ctx) {
  using clock = std::chrono::steady_clock;
  while (!stopped(ctx)) {
    clock::time_point slot = clock::now();
    char ip[64];
    lcd_get_ip(ctx, ip, sizeof ip);
    if (show(ctx, lcd_page_main(ip, LCD_VERSION, lib_info(ctx)), slot)) break;
    slot = clock::now();
    if (show(ctx, channels_page(ctx, 0), slot)) break;
    if (ctx->io.size() >= 4) {
      slot = clock::now();
      if (show(ctx, channels_page(ctx, 4), slot)) break;
    }
  }
}
