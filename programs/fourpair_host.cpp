// fourpair_host: the host of a PX8814 at 0x20 in SEMI_AUTO mode. It prints every detection, class,
// power, fault and supply event, and powers each port pair with 4-pair power (90 W) once a port of
// it has classified with a valid detection.

#include "common/console.hpp"
#include "common/host.hpp"

int main(int argc, char** argv) {
    using namespace vantrel::programs;
    const ProgramInfo info{
        "fourpair_host",
        "Runs the PX8814 at I2C address 0x20 in SEMI_AUTO mode as its host: prints every detection,\n"
        "class, power, fault and supply event, and powers a port pair with 4-pair power (90 W) once a\n"
        "port of it has classified with a valid detection."};
    return program_main(argc, argv, info, [] { return host_main(fourpair_host_variant()); });
}
