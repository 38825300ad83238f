// fourpair_host: the host of a PX8814 at 0x20 in SEMI_AUTO mode. It prints every detection, class,
// power, fault and supply event, and powers each port pair with 4-pair power (90 W) once a port of
// it has classified with a valid detection.

#include "common/host.hpp"

int main() { return vantrel::programs::host_main(vantrel::programs::fourpair_host_variant()); }
