// Internal: what an error records where it is raised, for the log's stack dump.
#pragma once

#include <vector>

#include "qvExceptions.h"
#include "qvLog2.h"
#include "qvLog2_symbols.h"

namespace qvExceptions {

struct StackCapture {
    // the machine stack, innermost first; the first frames are the error's constructors
    std::vector<qvLog2::detail::RawFrame> frames;
    // the local values registered by the running functions, outermost first
    std::vector<qvLog2::LocalsSnapshot> locals;
};

}  // namespace qvExceptions
