// twopair_host: the host of a PX8814 at 0x20 in SEMI_AUTO mode. It prints every class, power, fault
// and supply event, and powers each port with 2-pair power (30 W) once it has classified with a valid
// detection.

#include "common/console.hpp"
#include "common/host.hpp"

int main(int argc, char** argv) {
    using namespace vantrel::programs;
    const ProgramInfo info{
        "twopair_host",
        "Runs the PX8814 at I2C address 0x20 in SEMI_AUTO mode as its host: prints every class, power,\n"
        "fault and supply event, and powers a port with 2-pair power (30 W) once it has classified with\n"
        "a valid detection."};
    return program_main(argc, argv, info, [] { return host_main(twopair_host_variant()); });
}
