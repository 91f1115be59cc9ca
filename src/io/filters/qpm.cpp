#include "qpm.h"

#include <cmath>
#include <limits>

namespace {
// The meter's constants are single-precision values widened to double, so
// the readings match the display they were tuned on.
constexpr double kTau = double(1.15f);
constexpr double kDbPerNeper = double(8.68588924407959f);

int coefficient(int type) {
  switch (type) {
    case 5: return 923;
    case 10: return 466;
    case 200: return 49;
    default: return 0;
  }
}
}  // namespace

int qpm_new(int type, qpm* out) {
  if (!out || (type != 0 && type != 5 && type != 10 && type != 200)) return -1;
  *out = qpm{type, 0.0, 0.0};
  return 0;
}

void qpm_feed(qpm* m, double sample, double dt) {
  const double x = std::fabs(sample);
  if (m->type == 0) {
    m->value = x;
  } else {
    const double k = coefficient(m->type);
    if (x > m->value)
      m->value += (k / kTau) * (x - ((1.0 + k) / k) * m->value) * dt;
    else
      m->value -= (dt / kTau) * m->value;
  }
  if (std::fabs(m->value) > std::fabs(m->peak)) m->peak = m->value;
}

void qpm_feed_run(qpm* m, const float* samples, int count, double dt) {
  double value = m->value;
  double peak = std::fabs(m->peak);
  double peak_signed = m->peak;
  if (m->type == 0) {
    for (int i = 0; i < count; i++) {
      value = std::fabs(double(samples[i]));
      if (value > peak) peak = peak_signed = value;
    }
  } else {
    // Same expressions as qpm_feed, so both give identical readings.
    const double k = coefficient(m->type);
    const double gain = k / kTau;
    const double ratio = (1.0 + k) / k;
    const double fall = dt / kTau;
    for (int i = 0; i < count; i++) {
      const double x = std::fabs(double(samples[i]));
      if (x > value)
        value += gain * (x - ratio * value) * dt;
      else
        value -= fall * value;
      if (std::fabs(value) > peak) {
        peak_signed = value;
        peak = std::fabs(value);
      }
    }
  }
  m->value = value;
  m->peak = peak_signed;
}

double qpm_to_db(double x, double reference) {
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  return std::log(x / reference) * kDbPerNeper;
}

int qpm_read_peak_db(qpm* m, double* out, double reference) {
  *out = qpm_to_db(m->peak, reference);
  m->peak = 0.0;
  return 0;
}

double qpm_peak_db(const qpm* m, double reference) { return qpm_to_db(m->peak, reference); }
double qpm_value_db(const qpm* m, double reference) { return qpm_to_db(m->value, reference); }
double qpm_value(const qpm* m) { return m->value; }
double qpm_peak(const qpm* m) { return m->peak; }
