#pragma once
// The subcommands, one function each, in the source of their concern.

#include "commands.hpp"

namespace vantrel::cli {

int run_list(const Invocation& in);        // bridges.cpp
int run_status(const Invocation& in);      // status.cpp
int run_watch(const Invocation& in);       // watch.cpp
int run_events(const Invocation& in);      // watch.cpp
int run_dump(const Invocation& in);        // registers.cpp
int run_get(const Invocation& in);         // registers.cpp
int run_set(const Invocation& in);         // registers.cpp
int run_port(const Invocation& in);        // port_power.cpp
int run_power(const Invocation& in);       // port_power.cpp
int run_flash(const Invocation& in);       // flash.cpp
int run_serve(const Invocation& in);       // serve.cpp
int run_line(const Invocation& in);        // line.cpp
int run_completion(const Invocation& in);  // commands.cpp

}  // namespace vantrel::cli
