/*
 * Builds the sample event for the benchmarks here; n changes only the media id and second id, so
 * lines stay nearly equal in length. The caller must unref the result.
 */
#include "bench_ply_sample.h"

#include <string>

vantrelbox_event* bench_sample_event(int n) {
  vantrelbox_event* ev = vantrelbox_event_new();
  ev->start_time = "10:00:00:00";
  ev->start_mode = 'F';
  ev->mark_in = "00:00:01:00";
  ev->mark_out = "00:01:30:12";
  ev->duration = "00:01:29:13";
  ev->event_type = 'L';
  ev->media_id = "news/2024-03-10/item_" + std::to_string(n);
  ev->title = "Evening news: weather, sport and the markets";
  ev->assets = "logo+crawl+clock";
  ev->date_text = "2024-03-10";
  ev->second_id = "HOUSE-" + std::to_string(100000 + n);
  vantrelbox_event_add_pair(&ev, "name", "Jane Doe");
  // The TAB here, the newline in "crawl" and the backslashes in "path" make the line writer
  // escape.
  vantrelbox_event_add_pair(&ev, "role", "Correspondent\tLondon");
  vantrelbox_event_add_pair(&ev, "crawl", "Markets close higher; rates unchanged\nMore at ten");
  vantrelbox_event_add_pair(&ev, "path", "C:\\media\\lower_third");
  vantrelbox_event_add_pair(&ev, "clock", "on");
  ev->audio_map = "0123";
  ev->audio_amp = "-3.0";
  ev->ar = "16:9";
  return ev;
}
