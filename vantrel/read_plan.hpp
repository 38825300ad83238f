#pragma once
// Read plans: the register blocks one use of the chip reads in each quad, the fewest that hold
// every register the use decodes. On a USB bridge each block costs a transaction of a few
// reports, whatever its length, so a command waits for blocks, not for bytes.

#include <array>
#include <bitset>
#include <cstdint>
#include <span>

namespace vantrel {

// Registers first to first + count - 1 of a quad, read as one transfer (Bus::ReadBlock).
struct RegisterBlock {
    std::uint8_t first = 0;
    std::uint8_t count = 0;
    friend bool operator==(const RegisterBlock&, const RegisterBlock&) = default;
};

// What a plan is made for.
enum class ReadUse {
    snapshot,  // PSE::snapshot: everything the record holds, nothing latched is cleared
    status,    // PSE::read_status: what a status view shows, nothing latched is cleared
    pass,      // PSE::read_pass: the status view and the latched events, which the pass clears
    dump,      // every register of the map that reads without a side effect
    dump_clearing,  // the same and the clear-on-read registers, which the read clears
};

class ReadPlan {
public:
    // The fewest blocks holding every address of `wanted`: two neighbours share a block whenever
    // every address between them is in `may_read`, since a byte more costs far less than another
    // transaction. ValueError when `wanted` holds an address outside `may_read`.
    static ReadPlan covering(const std::bitset<256>& wanted, const std::bitset<256>& may_read);

    // In address order.
    std::span<const RegisterBlock> blocks() const { return {blocks_.data(), count_}; }
    // Every address the blocks read.
    const std::bitset<256>& addresses() const { return addresses_; }
    bool reads(int address) const { return address >= 0 && address < 256 && addresses_[static_cast<std::size_t>(address)]; }

private:
    // Every other address at most is a block of its own, so 128 always suffice.
    std::array<RegisterBlock, 128> blocks_{};
    std::size_t count_ = 0;
    std::bitset<256> addresses_;
};

}  // namespace vantrel
