// The mixer's whole control state: 32 keyer layers and the A/B mixer, one
// plain record that is also, byte for byte, the state file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

constexpr int ABMIX_KEYERS = 32;
constexpr int ABMIX_SOURCES = 16;
constexpr int ABMIX_DEFAULT_DURATION = 25;

struct keyer_state {
  int32_t alpha_cnt;  // 0 (off) .. alpha_dur (fully on)
  int32_t alpha_dir;  // -1 fading out, 0 at rest, +1 fading in
  int32_t alpha_dur;  // frames of the current or last transition
  int32_t cmd;        // pending: 0, 'C' cut, 'F' fade
  int32_t cmd_dir;    // pending direction: 0 off, 1 on, 2 toggle
  int32_t cmd_dur;    // pending fade duration
  float audio_ctl;    // audio gain in dB; NaN: the keyer's audio is not mixed
  int32_t prv;        // 1: shown on the preview while off air
};

struct ab_state {
  int32_t alpha_cnt;  // alpha_dur: A fully over B, 0: B alone
  int32_t alpha_dir;  // -1 towards B, 0 at rest, +1 towards A
  int32_t alpha_dur;
  int32_t cmd;        // pending: 0, 'A', 'B', 'C', 'a', 'b', 'c'
  int32_t unused;
  int32_t fade_dur;   // duration of the next A/B fade
  int32_t inp_a;      // source feeding A (0..15)
  int32_t inp_b;      // source feeding B (0..15)
};

struct abmix_state {
  keyer_state DSK[ABMIX_KEYERS];
  ab_state ab;
};

static_assert(std::is_standard_layout_v<abmix_state> && std::is_trivially_copyable_v<abmix_state>);
static_assert(sizeof(keyer_state) == 32);
static_assert(offsetof(keyer_state, audio_ctl) == 24 && offsetof(keyer_state, prv) == 28);
static_assert(sizeof(abmix_state) == 1056);
static_assert(offsetof(abmix_state, ab) == 1024);
static_assert(offsetof(abmix_state, ab) + offsetof(ab_state, fade_dur) == 1044);
static_assert(offsetof(abmix_state, ab) + offsetof(ab_state, inp_b) == 1052);

// Every keyer off with duration 25 and no audio, A on air.
void abmix_state_defaults(abmix_state* s);

// Checks a record read from outside: "" when every field is in range, else
// the name of the first field that is not (for example "ab.alpha_dur").
std::string abmix_state_invalid_field(const abmix_state& s, int* value);
