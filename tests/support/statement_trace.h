// The statements a connection sends, read from libpq's protocol trace: one
// simple-query message per round trip.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "qvPG2.h"

namespace qvtest {

class StatementTrace {
  public:
    // Traces conn from now on, until stop() or the end of the trace.
    explicit StatementTrace(qvPG2::Connection& conn);
    ~StatementTrace();
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    // the text of every query message sent so far, as the server got it
    std::vector<std::string> statements() const;
    std::size_t count() const { return statements().size(); }
    // how many times the client spoke after the server had answered
    std::size_t round_trips() const;
    // Ends the tracing; what was traced stays readable.
    void stop();

  private:
    qvPG2::Connection& conn_;
    std::FILE* file_;
    bool tracing_ = true;
};

}  // namespace qvtest
