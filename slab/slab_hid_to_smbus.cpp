// SLABHIDtoSMBus: the CP2112's HID report protocol over SLABHIDDevice.
//
// The bridge tags no reply with the request it answers, so this layer keeps the pairing itself:
// every new transfer first discards input reports left over from the last one (a late status
// response, the empty report that ends a read's data), and a report of another kind that arrives
// while one kind is awaited is kept for later instead of being lost.

#include "slab_hid_to_smbus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "slab_hid_device.h"

namespace {

constexpr std::uint8_t kVersionMajor = 1;
constexpr std::uint8_t kVersionMinor = 0;
constexpr int kReleaseBuild = 1;

// Report IDs of the CP2112 (AN495).
constexpr std::uint8_t kResetDevice = 0x01;
constexpr std::uint8_t kGpioConfig = 0x02;
constexpr std::uint8_t kGetGpioValues = 0x03;
constexpr std::uint8_t kSetGpioValues = 0x04;
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kSmbusConfig = 0x06;
constexpr std::uint8_t kDataReadRequest = 0x10;
constexpr std::uint8_t kDataWriteReadRequest = 0x11;
constexpr std::uint8_t kDataReadForceSend = 0x12;
constexpr std::uint8_t kDataReadResponse = 0x13;
constexpr std::uint8_t kDataWrite = 0x14;
constexpr std::uint8_t kTransferStatusRequest = 0x15;
constexpr std::uint8_t kTransferStatusResponse = 0x16;
constexpr std::uint8_t kCancelTransfer = 0x17;

constexpr std::size_t kReportLength = HID_DEVICE_MAX_REPORT_LENGTH;
// Reports of another kind kept while one kind is awaited; a bridge that floods us loses the oldest.
constexpr std::size_t kMaxKeptReports = 64;
// Bounds the emptying of the input queue.
constexpr int kMaxDrainReports = 4096;

using Clock = std::chrono::steady_clock;
using Report = std::array<std::uint8_t, kReportLength>;

struct SmbusDevice {
    HID_DEVICE hid = nullptr;
    std::mutex mutex;
    std::uint32_t response_timeout_ms = HID_SMBUS_DEFAULT_RESPONSE_TIMEOUT_MS;
    std::deque<Report> kept;

    // The current read: bytes its request still owes, and the responses gathered for it.
    std::uint32_t read_owed = 0;
    bool gathered = false;
    bool gather_timed_out = false;
    std::uint8_t read_status = HID_SMBUS_S0_IDLE;
    std::vector<std::uint8_t> read_data;
};

std::mutex g_mutex;
std::map<void*, std::shared_ptr<SmbusDevice>> g_devices;

std::shared_ptr<SmbusDevice> lookup(HID_SMBUS_DEVICE handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_devices.find(handle);
    return it == g_devices.end() ? nullptr : it->second;
}

bool valid_slave(std::uint8_t address) { return address >= 0x02 && address <= 0xFE && (address & 1) == 0; }

HID_SMBUS_STATUS from_hid_write(std::uint8_t rc) {
    switch (rc) {
    case HID_DEVICE_SUCCESS: return HID_SMBUS_SUCCESS;
    case HID_DEVICE_TRANSFER_TIMEOUT: return HID_SMBUS_WRITE_TIMED_OUT;
    case HID_DEVICE_HANDLE_ERROR:
    case HID_DEVICE_NOT_OPENED: return HID_SMBUS_INVALID_HANDLE;
    default: return HID_SMBUS_WRITE_ERROR;
    }
}

HID_SMBUS_STATUS from_hid_query(std::uint8_t rc) {
    switch (rc) {
    case HID_DEVICE_SUCCESS: return HID_SMBUS_SUCCESS;
    case HID_DEVICE_NOT_FOUND: return HID_SMBUS_DEVICE_NOT_FOUND;
    case HID_DEVICE_ALREADY_OPENED: return HID_SMBUS_DEVICE_ACCESS_ERROR;
    case HID_DEVICE_CANNOT_GET_HID_INFO:
    case HID_DEVICE_INVALID_BUFFER_SIZE: return HID_SMBUS_INVALID_PARAMETER;
    case HID_DEVICE_HANDLE_ERROR:
    case HID_DEVICE_NOT_OPENED: return HID_SMBUS_INVALID_HANDLE;
    default: return HID_SMBUS_DEVICE_IO_FAILED;
    }
}

// An interrupt OUT report only as long as its layout: the bridge reads no byte past it, and a
// shorter write is less for the USB stack to move.
HID_SMBUS_STATUS send(SmbusDevice& d, std::initializer_list<std::uint8_t> head, const std::uint8_t* tail = nullptr,
                      std::size_t tail_length = 0) {
    Report r{};
    std::copy(head.begin(), head.end(), r.begin());
    if (tail_length != 0) std::memcpy(r.data() + head.size(), tail, tail_length);
    const auto length = static_cast<std::uint32_t>(head.size() + tail_length);
    return from_hid_write(HidDevice_SetOutputReport_Interrupt(d.hid, r.data(), length));
}

HID_SMBUS_STATUS get_feature(SmbusDevice& d, std::uint8_t id, std::uint8_t* buffer, std::uint32_t length) {
    std::memset(buffer, 0, length);
    buffer[0] = id;
    std::uint32_t got = 0;
    const std::uint8_t rc = HidDevice_GetFeatureReport_Control(d.hid, buffer, length, &got);
    if (rc != HID_DEVICE_SUCCESS) return rc == HID_DEVICE_HANDLE_ERROR ? HID_SMBUS_INVALID_HANDLE : HID_SMBUS_DEVICE_IO_FAILED;
    return got < length || buffer[0] != id ? HID_SMBUS_DEVICE_IO_FAILED : HID_SMBUS_SUCCESS;
}

HID_SMBUS_STATUS set_feature(SmbusDevice& d, std::uint8_t* buffer, std::uint32_t length) {
    const std::uint8_t rc = HidDevice_SetFeatureReport_Control(d.hid, buffer, length);
    if (rc == HID_DEVICE_SUCCESS) return HID_SMBUS_SUCCESS;
    return rc == HID_DEVICE_HANDLE_ERROR ? HID_SMBUS_INVALID_HANDLE : HID_SMBUS_DEVICE_IO_FAILED;
}

void keep(SmbusDevice& d, const Report& r) {
    if (d.kept.size() == kMaxKeptReports) d.kept.pop_front();
    d.kept.push_back(r);
}

enum class Got { Arrived, TimedOut, Failed };

// The next input report with this ID, waiting until `deadline` at most.
Got receive(SmbusDevice& d, std::uint8_t id, Clock::time_point deadline, Report& out) {
    for (auto it = d.kept.begin(); it != d.kept.end(); ++it) {
        if ((*it)[0] == id) {
            out = *it;
            d.kept.erase(it);
            return Got::Arrived;
        }
    }
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const auto wait = static_cast<std::uint32_t>(std::max<long long>(left, 0));
        HidDevice_SetTimeouts(d.hid, wait, wait);
        Report r{};
        std::uint32_t n = 0;
        const std::uint8_t rc = HidDevice_GetInputReport_Interrupt(d.hid, r.data(), kReportLength, 1, &n);
        if (rc == HID_DEVICE_TRANSFER_TIMEOUT) return Got::TimedOut;
        if (rc != HID_DEVICE_SUCCESS) return Got::Failed;
        if (n != 0 && r[0] == id) {
            out = r;
            return Got::Arrived;
        }
        if (n != 0) keep(d, r);
        if (Clock::now() >= deadline) return Got::TimedOut;
    }
}

Clock::time_point deadline_of(const SmbusDevice& d) {
    return Clock::now() + std::chrono::milliseconds(d.response_timeout_ms);
}

// Reads every input report already waiting; read responses are kept when `keep_reads`, the rest
// dropped.
void drain(SmbusDevice& d, bool keep_reads) {
    HidDevice_SetTimeouts(d.hid, 0, 0);
    for (int i = 0; i < kMaxDrainReports; ++i) {
        Report r{};
        std::uint32_t n = 0;
        if (HidDevice_GetInputReport_Interrupt(d.hid, r.data(), kReportLength, 1, &n) != HID_DEVICE_SUCCESS) break;
        if (keep_reads && n != 0 && r[0] == kDataReadResponse) keep(d, r);
    }
}

// A new transfer: nothing that answered the previous one may be taken for its answer.
void begin_transfer(SmbusDevice& d, std::uint32_t read_count) {
    d.kept.clear();
    drain(d, false);
    d.read_owed = read_count;
    d.gathered = false;
    d.gather_timed_out = false;
    d.read_status = HID_SMBUS_S0_IDLE;
    d.read_data.clear();
}

// Gathers read responses until `wanted` bytes arrived, the bridge ends the data (an empty or a
// failed response), or a response is more than the response time-out late.
HID_SMBUS_STATUS gather(SmbusDevice& d, std::uint32_t wanted) {
    d.read_data.clear();
    d.gathered = true;
    d.gather_timed_out = false;
    while (d.read_data.size() < wanted) {
        Report r{};
        const Got got = receive(d, kDataReadResponse, deadline_of(d), r);
        if (got == Got::TimedOut) {
            d.gather_timed_out = true;
            break;
        }
        if (got == Got::Failed) return HID_SMBUS_READ_ERROR;
        d.read_status = r[1];
        const std::size_t n = std::min<std::size_t>(r[2], HID_SMBUS_MAX_READ_RESPONSE_SIZE);
        d.read_data.insert(d.read_data.end(), r.begin() + 3, r.begin() + 3 + static_cast<std::ptrdiff_t>(n));
        if (n == 0 || r[1] == HID_SMBUS_S0_ERROR) break;
    }
    d.read_owed -= std::min<std::uint32_t>(d.read_owed, static_cast<std::uint32_t>(d.read_data.size()));
    return HID_SMBUS_SUCCESS;
}

void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Runs `body` on the device behind the handle, holding its lock.
template <typename F>
HID_SMBUS_STATUS with_device(HID_SMBUS_DEVICE device, F&& body) {
    const auto d = lookup(device);
    if (!d) return HID_SMBUS_INVALID_DEVICE_OBJECT;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (HidDevice_IsOpened(d->hid) == 0) return HID_SMBUS_INVALID_HANDLE;
    return body(*d);
}

}  // namespace

extern "C" {

HID_SMBUS_STATUS HidSmbus_GetNumDevices(uint32_t* numDevices, uint16_t vid, uint16_t pid) {
    if (numDevices == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    *numDevices = HidDevice_GetNumHidDevices(vid, pid);
    return HID_SMBUS_SUCCESS;
}

HID_SMBUS_STATUS HidSmbus_GetString(uint32_t deviceNum, uint16_t vid, uint16_t pid, char* deviceString,
                                    uint32_t options) {
    if (deviceString == nullptr || options < HID_SMBUS_GET_VID_STR || options > HID_SMBUS_GET_PRODUCT_STR) {
        return HID_SMBUS_INVALID_PARAMETER;
    }
    return from_hid_query(HidDevice_GetHidString(deviceNum, vid, pid, static_cast<std::uint8_t>(options),
                                                 deviceString, HID_SMBUS_DEVICE_STRLEN));
}

HID_SMBUS_STATUS HidSmbus_GetAttributes(uint32_t deviceNum, uint16_t vid, uint16_t pid, uint16_t* deviceVid,
                                        uint16_t* devicePid, uint16_t* deviceReleaseNumber) {
    if (deviceVid == nullptr || devicePid == nullptr || deviceReleaseNumber == nullptr) {
        return HID_SMBUS_INVALID_PARAMETER;
    }
    return from_hid_query(HidDevice_GetHidAttributes(deviceNum, vid, pid, deviceVid, devicePid, deviceReleaseNumber));
}

HID_SMBUS_STATUS HidSmbus_GetLibraryVersion(uint8_t* major, uint8_t* minor, int* release) {
    if (major == nullptr || minor == nullptr || release == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    *major = kVersionMajor;
    *minor = kVersionMinor;
    *release = kReleaseBuild;
    return HID_SMBUS_SUCCESS;
}

HID_SMBUS_STATUS HidSmbus_GetHidLibraryVersion(uint8_t* major, uint8_t* minor, int* release) {
    if (major == nullptr || minor == nullptr || release == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    return from_hid_query(HidDevice_GetHidLibraryVersion(major, minor, release));
}

HID_SMBUS_STATUS HidSmbus_Open(HID_SMBUS_DEVICE* device, uint32_t deviceNum, uint16_t vid, uint16_t pid) {
    if (device == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    *device = nullptr;
    HID_DEVICE hid = nullptr;
    const std::uint8_t rc = HidDevice_Open(&hid, deviceNum, vid, pid, 0);
    if (rc == HID_DEVICE_NOT_FOUND) return HID_SMBUS_DEVICE_NOT_FOUND;
    if (rc != HID_DEVICE_SUCCESS) return HID_SMBUS_DEVICE_ACCESS_ERROR;

    auto d = std::make_shared<SmbusDevice>();
    d->hid = hid;
    // Room for the longest read and the response that completes it, so reads never allocate.
    d->read_data.reserve(HID_SMBUS_MAX_READ_REQUEST_SIZE + HID_SMBUS_MAX_READ_RESPONSE_SIZE);
    std::uint8_t version[3];
    const HID_SMBUS_STATUS status = get_feature(*d, kVersion, version, sizeof version);
    if (status != HID_SMBUS_SUCCESS || version[1] != HID_SMBUS_PART_CP2112) {
        HidDevice_Close(hid);
        return status != HID_SMBUS_SUCCESS ? status : HID_SMBUS_DEVICE_NOT_SUPPORTED;
    }
    // A transfer left running by an earlier user would otherwise keep the bridge busy.
    send(*d, {kCancelTransfer, 0x01});
    begin_transfer(*d, 0);

    std::lock_guard<std::mutex> lock(g_mutex);
    g_devices.emplace(d.get(), d);
    *device = d.get();
    return HID_SMBUS_SUCCESS;
}

HID_SMBUS_STATUS HidSmbus_Close(HID_SMBUS_DEVICE device) {
    std::shared_ptr<SmbusDevice> d;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_devices.find(device);
        if (it == g_devices.end()) return HID_SMBUS_INVALID_DEVICE_OBJECT;
        d = it->second;
        g_devices.erase(it);
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    return HidDevice_Close(d->hid) == HID_DEVICE_SUCCESS ? HID_SMBUS_SUCCESS : HID_SMBUS_INVALID_HANDLE;
}

HID_SMBUS_STATUS HidSmbus_IsOpened(HID_SMBUS_DEVICE device, int* opened) {
    if (opened == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    const auto d = lookup(device);
    if (!d) return HID_SMBUS_INVALID_DEVICE_OBJECT;
    std::lock_guard<std::mutex> lock(d->mutex);
    *opened = HidDevice_IsOpened(d->hid) != 0 ? 1 : 0;
    return HID_SMBUS_SUCCESS;
}

HID_SMBUS_STATUS HidSmbus_GetOpenedAttributes(HID_SMBUS_DEVICE device, uint16_t* deviceVid, uint16_t* devicePid,
                                              uint16_t* deviceReleaseNumber) {
    if (deviceVid == nullptr || devicePid == nullptr || deviceReleaseNumber == nullptr) {
        return HID_SMBUS_INVALID_PARAMETER;
    }
    return with_device(device, [&](SmbusDevice& d) {
        return from_hid_query(HidDevice_GetAttributes(d.hid, deviceVid, devicePid, deviceReleaseNumber));
    });
}

HID_SMBUS_STATUS HidSmbus_GetOpenedString(HID_SMBUS_DEVICE device, char* deviceString, uint32_t options) {
    if (deviceString == nullptr || options < HID_SMBUS_GET_VID_STR || options > HID_SMBUS_GET_PRODUCT_STR) {
        return HID_SMBUS_INVALID_PARAMETER;
    }
    return with_device(device, [&](SmbusDevice& d) {
        return from_hid_query(HidDevice_GetString(d.hid, static_cast<std::uint8_t>(options), deviceString,
                                                  HID_SMBUS_DEVICE_STRLEN));
    });
}

HID_SMBUS_STATUS HidSmbus_GetPartNumber(HID_SMBUS_DEVICE device, uint8_t* partNumber, uint8_t* version) {
    if (partNumber == nullptr || version == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t report[3];
        const HID_SMBUS_STATUS status = get_feature(d, kVersion, report, sizeof report);
        if (status == HID_SMBUS_SUCCESS) {
            *partNumber = report[1];
            *version = report[2];
        }
        return status;
    });
}

HID_SMBUS_STATUS HidSmbus_Reset(HID_SMBUS_DEVICE device) {
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t report[2] = {kResetDevice, 0x01};
        // The bridge drops off USB while it resets, so the request itself may be reported as failed.
        set_feature(d, report, sizeof report);
        begin_transfer(d, 0);
        return HID_SMBUS_SUCCESS;
    });
}

HID_SMBUS_STATUS HidSmbus_ReadRequest(HID_SMBUS_DEVICE device, uint8_t slaveAddress, uint16_t numBytesToRead) {
    if (!valid_slave(slaveAddress)) return HID_SMBUS_INVALID_PARAMETER;
    if (numBytesToRead < HID_SMBUS_MIN_READ_REQUEST_SIZE || numBytesToRead > HID_SMBUS_MAX_READ_REQUEST_SIZE) {
        return HID_SMBUS_INVALID_REQUEST_LENGTH;
    }
    return with_device(device, [&](SmbusDevice& d) {
        begin_transfer(d, numBytesToRead);
        std::uint8_t count[2];
        put_be16(count, numBytesToRead);
        return send(d, {kDataReadRequest, slaveAddress, count[0], count[1]});
    });
}

HID_SMBUS_STATUS HidSmbus_AddressReadRequest(HID_SMBUS_DEVICE device, uint8_t slaveAddress, uint16_t numBytesToRead,
                                             uint8_t targetAddressSize, uint8_t targetAddress[16]) {
    if (!valid_slave(slaveAddress) || targetAddress == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    if (numBytesToRead < HID_SMBUS_MIN_READ_REQUEST_SIZE || numBytesToRead > HID_SMBUS_MAX_READ_REQUEST_SIZE ||
        targetAddressSize < HID_SMBUS_MIN_TARGET_ADDRESS_SIZE || targetAddressSize > HID_SMBUS_MAX_TARGET_ADDRESS_SIZE) {
        return HID_SMBUS_INVALID_REQUEST_LENGTH;
    }
    return with_device(device, [&](SmbusDevice& d) {
        begin_transfer(d, numBytesToRead);
        std::uint8_t count[2];
        put_be16(count, numBytesToRead);
        return send(d, {kDataWriteReadRequest, slaveAddress, count[0], count[1], targetAddressSize}, targetAddress,
                    targetAddressSize);
    });
}

HID_SMBUS_STATUS HidSmbus_ForceReadResponse(HID_SMBUS_DEVICE device, uint16_t numBytesToRead) {
    if (numBytesToRead < HID_SMBUS_MIN_READ_REQUEST_SIZE || numBytesToRead > HID_SMBUS_MAX_READ_REQUEST_SIZE) {
        return HID_SMBUS_INVALID_REQUEST_LENGTH;
    }
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t count[2];
        put_be16(count, numBytesToRead);
        const HID_SMBUS_STATUS status = send(d, {kDataReadForceSend, count[0], count[1]});
        if (status != HID_SMBUS_SUCCESS) return status;
        return gather(d, std::min<std::uint32_t>(numBytesToRead, d.read_owed));
    });
}

HID_SMBUS_STATUS HidSmbus_GetReadResponse(HID_SMBUS_DEVICE device, uint8_t* status, uint8_t* buffer,
                                          uint8_t bufferSize, uint8_t* numBytesRead) {
    if (status == nullptr || buffer == nullptr || numBytesRead == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    return with_device(device, [&](SmbusDevice& d) {
        if (!d.gathered) {
            // No force came first: take what the bridge sends on its own (auto read respond).
            const std::uint32_t wanted = d.read_owed != 0 ? std::min<std::uint32_t>(d.read_owed, bufferSize) : bufferSize;
            const HID_SMBUS_STATUS gathered = gather(d, wanted);
            if (gathered != HID_SMBUS_SUCCESS) return gathered;
        }
        if (d.read_data.size() > bufferSize) return HID_SMBUS_INVALID_REQUEST_LENGTH;
        std::copy(d.read_data.begin(), d.read_data.end(), buffer);
        *status = d.read_status;
        *numBytesRead = static_cast<std::uint8_t>(d.read_data.size());
        return d.gather_timed_out ? HID_SMBUS_READ_TIMED_OUT : HID_SMBUS_SUCCESS;
    });
}

HID_SMBUS_STATUS HidSmbus_WriteRequest(HID_SMBUS_DEVICE device, uint8_t slaveAddress, uint8_t* buffer,
                                       uint8_t numBytesToWrite) {
    if (!valid_slave(slaveAddress) || buffer == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    if (numBytesToWrite < HID_SMBUS_MIN_WRITE_REQUEST_SIZE || numBytesToWrite > HID_SMBUS_MAX_WRITE_REQUEST_SIZE) {
        return HID_SMBUS_INVALID_REQUEST_LENGTH;
    }
    return with_device(device, [&](SmbusDevice& d) {
        begin_transfer(d, 0);
        return send(d, {kDataWrite, slaveAddress, numBytesToWrite}, buffer, numBytesToWrite);
    });
}

HID_SMBUS_STATUS HidSmbus_TransferStatusRequest(HID_SMBUS_DEVICE device) {
    return with_device(device, [&](SmbusDevice& d) {
        // A status response that came too late for an earlier request must not answer this one.
        d.kept.erase(std::remove_if(d.kept.begin(), d.kept.end(),
                                    [](const Report& r) { return r[0] == kTransferStatusResponse; }),
                     d.kept.end());
        drain(d, true);
        return send(d, {kTransferStatusRequest, 0x01});
    });
}

HID_SMBUS_STATUS HidSmbus_GetTransferStatusResponse(HID_SMBUS_DEVICE device, uint8_t* status, uint8_t* detailedStatus,
                                                    uint16_t* numRetries, uint16_t* bytesRead) {
    if (status == nullptr || detailedStatus == nullptr || numRetries == nullptr || bytesRead == nullptr) {
        return HID_SMBUS_INVALID_PARAMETER;
    }
    return with_device(device, [&](SmbusDevice& d) {
        Report r{};
        const Got got = receive(d, kTransferStatusResponse, deadline_of(d), r);
        if (got == Got::TimedOut) return HID_SMBUS_READ_TIMED_OUT;
        if (got == Got::Failed) return HID_SMBUS_READ_ERROR;
        *status = r[1];
        *detailedStatus = r[2];
        *numRetries = be16(&r[3]);
        *bytesRead = be16(&r[5]);
        return HID_SMBUS_SUCCESS;
    });
}

HID_SMBUS_STATUS HidSmbus_CancelTransfer(HID_SMBUS_DEVICE device) {
    return with_device(device, [&](SmbusDevice& d) {
        const HID_SMBUS_STATUS status = send(d, {kCancelTransfer, 0x01});
        begin_transfer(d, 0);
        return status;
    });
}

HID_SMBUS_STATUS HidSmbus_SetTimeouts(HID_SMBUS_DEVICE device, uint32_t responseTimeout) {
    // Every wait of this library is bounded, so there is no "wait for ever" value.
    if (responseTimeout == 0) return HID_SMBUS_INVALID_PARAMETER;
    return with_device(device, [&](SmbusDevice& d) {
        d.response_timeout_ms = responseTimeout;
        return HID_SMBUS_SUCCESS;
    });
}

HID_SMBUS_STATUS HidSmbus_GetTimeouts(HID_SMBUS_DEVICE device, uint32_t* responseTimeout) {
    if (responseTimeout == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    return with_device(device, [&](SmbusDevice& d) {
        *responseTimeout = d.response_timeout_ms;
        return HID_SMBUS_SUCCESS;
    });
}

HID_SMBUS_STATUS HidSmbus_SetSmbusConfig(HID_SMBUS_DEVICE device, uint32_t bitRate, uint8_t address,
                                         int autoReadRespond, uint16_t writeTimeout, uint16_t readTimeout,
                                         int sclLowTimeout, uint16_t transferRetries) {
    const bool booleans_ok = (autoReadRespond == 0 || autoReadRespond == 1) && (sclLowTimeout == 0 || sclLowTimeout == 1);
    if (bitRate == 0 || !valid_slave(address) || !booleans_ok || writeTimeout > HID_SMBUS_MAX_TIMEOUT ||
        readTimeout > HID_SMBUS_MAX_TIMEOUT || transferRetries > HID_SMBUS_MAX_RETRIES) {
        return HID_SMBUS_INVALID_PARAMETER;
    }
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t r[14] = {kSmbusConfig,
                              static_cast<std::uint8_t>(bitRate >> 24),
                              static_cast<std::uint8_t>(bitRate >> 16),
                              static_cast<std::uint8_t>(bitRate >> 8),
                              static_cast<std::uint8_t>(bitRate),
                              address,
                              static_cast<std::uint8_t>(autoReadRespond),
                              0,
                              0,
                              0,
                              0,
                              static_cast<std::uint8_t>(sclLowTimeout),
                              0,
                              0};
        put_be16(&r[7], writeTimeout);
        put_be16(&r[9], readTimeout);
        put_be16(&r[12], transferRetries);
        return set_feature(d, r, sizeof r);
    });
}

HID_SMBUS_STATUS HidSmbus_GetSmbusConfig(HID_SMBUS_DEVICE device, uint32_t* bitRate, uint8_t* address,
                                         int* autoReadRespond, uint16_t* writeTimeout, uint16_t* readTimeout,
                                         int* sclLowTimeout, uint16_t* transferRetries) {
    if (bitRate == nullptr || address == nullptr || autoReadRespond == nullptr || writeTimeout == nullptr ||
        readTimeout == nullptr || sclLowTimeout == nullptr || transferRetries == nullptr) {
        return HID_SMBUS_INVALID_PARAMETER;
    }
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t r[14];
        const HID_SMBUS_STATUS status = get_feature(d, kSmbusConfig, r, sizeof r);
        if (status != HID_SMBUS_SUCCESS) return status;
        *bitRate = (std::uint32_t{r[1]} << 24) | (std::uint32_t{r[2]} << 16) | (std::uint32_t{r[3]} << 8) | r[4];
        *address = r[5];
        *autoReadRespond = r[6] != 0 ? 1 : 0;
        *writeTimeout = be16(&r[7]);
        *readTimeout = be16(&r[9]);
        *sclLowTimeout = r[11] != 0 ? 1 : 0;
        *transferRetries = be16(&r[12]);
        return HID_SMBUS_SUCCESS;
    });
}

HID_SMBUS_STATUS HidSmbus_SetGpioConfig(HID_SMBUS_DEVICE device, uint8_t direction, uint8_t mode, uint8_t function,
                                        uint8_t clkDiv) {
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t r[5] = {kGpioConfig, direction, mode, function, clkDiv};
        return set_feature(d, r, sizeof r);
    });
}

HID_SMBUS_STATUS HidSmbus_GetGpioConfig(HID_SMBUS_DEVICE device, uint8_t* direction, uint8_t* mode,
                                        uint8_t* function, uint8_t* clkDiv) {
    if (direction == nullptr || mode == nullptr || function == nullptr || clkDiv == nullptr) {
        return HID_SMBUS_INVALID_PARAMETER;
    }
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t r[5];
        const HID_SMBUS_STATUS status = get_feature(d, kGpioConfig, r, sizeof r);
        if (status != HID_SMBUS_SUCCESS) return status;
        *direction = r[1];
        *mode = r[2];
        *function = r[3];
        *clkDiv = r[4];
        return HID_SMBUS_SUCCESS;
    });
}

HID_SMBUS_STATUS HidSmbus_ReadLatch(HID_SMBUS_DEVICE device, uint8_t* latchValue) {
    if (latchValue == nullptr) return HID_SMBUS_INVALID_PARAMETER;
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t r[2];
        const HID_SMBUS_STATUS status = get_feature(d, kGetGpioValues, r, sizeof r);
        if (status == HID_SMBUS_SUCCESS) *latchValue = r[1];
        return status;
    });
}

HID_SMBUS_STATUS HidSmbus_WriteLatch(HID_SMBUS_DEVICE device, uint8_t latchValue, uint8_t latchMask) {
    return with_device(device, [&](SmbusDevice& d) {
        std::uint8_t r[3] = {kSetGpioValues, latchValue, latchMask};
        return set_feature(d, r, sizeof r);
    });
}

}  // extern "C"
