#include "mlt_fixture.h"
