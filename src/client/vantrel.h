// Every client call of the suite's services, in one include.
#pragma once
#include "vantrel_io.h"
#include "vantrel_lib.h"
#include "vantrel_sched.h"
#include "vantrel_transport.h"
