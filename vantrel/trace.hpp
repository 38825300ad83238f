#pragma once
// Where the chip objects print their debug_level trace (PSE::read16, write, global_write).

#include <cstdio>

namespace vantrel {

// Standard output unless a program that keeps standard output for its own results (the vantrel
// command line, whose --json documents must stay parseable) names another stream. nullptr restores
// standard output. Applies to every chip object from the next line on.
void set_trace_stream(std::FILE* stream);

}  // namespace vantrel
