// Port, port-pair and quad topology, and the port remap.

#include <vantrel/pse.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <vector>

#include <vantrel/errors.hpp>

namespace vantrel {

// Converts between port, pair and quad numbers and accesses the port remap. Ports are numbered
// across the chip, so a division gives the pair or quad and a remainder the place within it: with
// four ports per quad, port 6 is in pair 3 and quad 1, as quad port 2. Arguments are checked
// before the arithmetic. The remap methods switch the addressed quad as they go, since each quad
// has its own PORT_REMAP.
int PSE::port_to_port_pair(int port) const {
    _validate_port_arg(port);
    return port / 2;
}

int PSE::port_to_quad(int port) const {
    _validate_port_arg(port);
    return port / DEFS.NUM_PORTS_IN_QUAD;
}

int PSE::port_pair_to_quad(int port_pair) const {
    _validate_port_pair_arg(port_pair);
    // The 2-pair models declare no pairs-per-quad count; two pairs share a quad on every model.
    return port_pair / DEFS.NUM_PORT_PAIRS_IN_QUAD.value_or(2);
}

int PSE::port_to_quad_port(int port) const {
    _validate_port_arg(port);
    return port % DEFS.NUM_PORTS_IN_QUAD;
}

int PSE::port_pair_to_quad_port_pair(int port_pair) const {
    _validate_port_pair_arg(port_pair);
    // A declared count decides. Without one, a set whose SUPPORT_CC is not true uses two pairs per
    // quad, so pair 3 becomes 1; otherwise the call throws.
    if (DEFS.NUM_PORT_PAIRS_IN_QUAD) return port_pair % *DEFS.NUM_PORT_PAIRS_IN_QUAD;
    if (DEFS.SUPPORT_CC != true) return port_pair % 2;
    throw ValueError(fmt::format("Invalid port pair: {}", port_pair));
}

std::pair<int, int> PSE::port_pair_to_even_odd_ports(int port_pair) const {
    _validate_port_pair_arg(port_pair);
    return {2 * port_pair, 2 * port_pair + 1};
}

std::pair<int, int> PSE::port_pair_to_primary_secondary_ports(int port_pair) const {
    return port_pair_to_even_odd_ports(port_pair);
}

bool PSE::port_is_primary(int port) const {
    _validate_port_arg(port);
    return port % 2 == 0;
}

void PSE::set_port_map(int p8, int p7, int p6, int p5, int p4, int p3, int p2, int p1) {
    const std::vector<int> entries{p1, p2, p3, p4, p5, p6, p7, p8};
    if (std::set<int>(entries.begin(), entries.end()).size() != entries.size())
        throw ValueError("Port map must be unique values.");
    for (int e : entries) {
        if (std::find(DEFS.PORTS.begin(), DEFS.PORTS.end(), e) == DEFS.PORTS.end())
            throw ValueError(fmt::format("Invalid ports in port map: [{}]", fmt::join(entries, ", ")));
    }
    // Only the quad-port part is stored: logical ports 1-4 map within quad 0, 5-8 within quad 1.
    int value = 0;
    // Two bits per port, port 0 lowest. The identity map 7 down to 0 gives 0xE4E4, so each quad is
    // written 0xE4. Quad 1 is left addressed.
    for (int i : DEFS.PORTS) value |= (entries[static_cast<std::size_t>(i)] % 4) << (2 * i);
    address_slave_quad0();
    write(DEFS.REG.PORT_REMAP.ADDR, value & 0xFF);
    address_slave_quad1();
    write(DEFS.REG.PORT_REMAP.ADDR, (value >> 8) & 0xFF);
}

std::array<int, 8> PSE::get_port_map() {
    address_slave_quad0();
    const int low = read(DEFS.REG.PORT_REMAP.ADDR);
    address_slave_quad1();
    const int high = read(DEFS.REG.PORT_REMAP.ADDR);
    address_slave_quad0();
    const int value = high * 256 + low;
    auto field = [&](int i) { return (value >> (2 * i)) & 3; };
    // Listed from the highest port down, the argument order of set_port_map. The upper four get 4
    // added back, since the register holds just the place within the quad.
    return {field(7) + 4, field(6) + 4, field(5) + 4, field(4) + 4, field(3), field(2), field(1), field(0)};
}

}  // namespace vantrel
