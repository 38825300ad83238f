// twopair_host: the host of a PX8814 at 0x20 in SEMI_AUTO mode. It prints every class, power, fault
// and supply event, and powers each port with 2-pair power (30 W) once it has classified with a valid
// detection.

#include "common/host.hpp"

int main() { return vantrel::programs::host_main(vantrel::programs::twopair_host_variant()); }
