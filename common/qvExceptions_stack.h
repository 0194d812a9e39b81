// Internal: the captured call stack behind qvExceptions::StackCapture.
#pragma once

#include <boost/stacktrace.hpp>

#include "qvExceptions.h"

namespace qvExceptions {

struct StackCapture {
    boost::stacktrace::stacktrace trace;
};

}  // namespace qvExceptions
