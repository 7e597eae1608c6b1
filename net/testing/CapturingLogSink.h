// The one log capture of the tests lives in platform/testing.
#pragma once

#include "platform/testing/CapturingLogSink.h"
