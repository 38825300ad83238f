// vantrel serve where this build has no HTTP server (the Windows build, for want of cpp-httplib's full
// header): the subcommand is still listed, and says why it cannot run.

#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

int run_serve(const Invocation&) {
    print_error("serve is not part of this build: it needs cpp-httplib's full header, which scripts/setup --windows fetches "
                "before the build is configured again");
    return kExitError;
}

}  // namespace vantrel::cli
