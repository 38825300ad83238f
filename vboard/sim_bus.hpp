#pragma once
// SimBus: a Bus in process, for fast tests of the driver and the routines. It reaches an I2C
// target (plain register files by default, the virtual board later) and logs every transfer.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/i2c.hpp>

namespace vantrel::vboard {

// What answers on the bus. read/write return false when no device acknowledges the address.
class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    virtual bool read(int address, int reg, std::uint8_t* out, std::size_t count) = 0;
    virtual bool write(int address, int reg, const std::uint8_t* data, std::size_t count) = 0;
    virtual void reset_pulse(double /*seconds*/) {}
    virtual void toggle_oss() {}
    virtual bool interrupt_active() { return false; }
};

// Plain 256-byte register files, one per 7-bit address; reads and writes touch nothing else.
// A multi-byte transfer runs over consecutive registers.
class RegisterFiles : public I2cTarget {
public:
    std::array<std::uint8_t, 256>& add(int address, std::uint8_t fill = 0);
    std::array<std::uint8_t, 256>& at(int address);
    bool has(int address) const { return files_.count(address) != 0; }

    bool read(int address, int reg, std::uint8_t* out, std::size_t count) override;
    bool write(int address, int reg, const std::uint8_t* data, std::size_t count) override;

private:
    std::map<int, std::array<std::uint8_t, 256>> files_;
};

struct Transfer {
    enum class Op { Read, Read16, ReadBlock, Write, WriteStream, ResetSystem, ToggleOss };
    Op op;
    int address;               // 7-bit slave address (0 for line operations)
    int reg;                   // register address (0 for line operations)
    std::vector<std::uint8_t> data;  // bytes read or written

    friend bool operator==(const Transfer&, const Transfer&) = default;
};
std::string to_string(const Transfer& t);  // "Read 0x20 0x41 [25]", for test messages
// Lets GoogleTest print transfers in failure messages.
std::ostream& operator<<(std::ostream& os, const Transfer& t);

class SimBus : public Bus {
public:
    // Over plain register files (add them with files().add(address)).
    SimBus();
    // Over any target, such as the virtual board.
    explicit SimBus(std::shared_ptr<I2cTarget> target);

    std::string name() const override { return "SimBus"; }
    std::pair<int, int> Read(int slave_address, int register_address) override;
    std::pair<int, int> Read16(int slave_address, int register_address) override;
    // One logged transfer per block of at most block_read_max() registers.
    void ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) override;
    int Write(int slave_address, int register_address, int data) override;
    void WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                     int packet_size = 0) override;
    void ResetSystem(double reset_time_sec = 0.1) override;
    void ToggleOss() override;
    bool get_interrupt_active() override;
    void update_baud(double i2c_baud) override { baud_ = i2c_baud; }
    void Close() override { closed_ = true; }

    // The register files behind the bus; throws when the bus reaches another target.
    RegisterFiles& files();
    I2cTarget& target() { return *target_; }

    const std::vector<Transfer>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Logging costs an allocation per transfer; benchmarks turn it off.
    void set_logging(bool on) { logging_ = on; }
    // The longest block one transfer reads (1-256; 256 by default); longer ReadBlock calls are split.
    void set_block_read_max(int registers);
    int block_read_max() const { return block_read_max_; }
    bool closed() const { return closed_; }
    double baud() const { return baud_; }

private:
    void check_open() const;
    void record(Transfer::Op op, int address, int reg, const std::uint8_t* data, std::size_t count);

    std::shared_ptr<I2cTarget> target_;
    std::vector<Transfer> log_;
    bool logging_ = true;
    int block_read_max_ = 256;
    bool closed_ = false;
    double baud_ = 100000.0;
};

}  // namespace vantrel::vboard
