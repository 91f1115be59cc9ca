// A typical event of a news channel: 15 fields, five template pairs, about
// 300 characters on its line.
#pragma once
#include "vantrelbox_event.h"

vantrelbox_event* bench_sample_event(int n);
