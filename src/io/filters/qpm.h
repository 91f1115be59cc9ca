// Quasi-peak meter with the four ballistics of the level display:
// type 0 follows the sample, types 5, 10 and 200 rise and fall with
// their own time constants.
#pragma once

struct qpm {
  int type = 0;
  double value = 0.0;
  double peak = 0.0;
};

int qpm_new(int type, qpm* out);
void qpm_feed(qpm* m, double sample, double seconds_per_sample);
// Feeds a run of samples; the same result as qpm_feed on each.
void qpm_feed_run(qpm* m, const float* samples, int count, double seconds_per_sample);
// Peak in dB against reference, then the peak restarts from 0.
int qpm_read_peak_db(qpm* m, double* out, double reference);
double qpm_peak_db(const qpm* m, double reference);
double qpm_value_db(const qpm* m, double reference);
double qpm_value(const qpm* m);
double qpm_peak(const qpm* m);
// ln(x / reference) in dB; 0 gives minus infinity.
double qpm_to_db(double x, double reference);
