// libFuzzer target: get_image_bytes on any file content. It may refuse a file only with the
// library's own errors; anything else (a crash, a sanitizer report, another exception) is a finding.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vantrel/bootloader.hpp>
#include <vantrel/errors.hpp>

namespace {

std::string scratch_path() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vantrel_fuzz_image_" +
           std::to_string(getpid()) + ".c";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratch_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        const vantrel::FirmwareImage image = vantrel::get_image_bytes(path);
        // What the bootloader checks before it touches a chip must hold for any image read.
        (void)vantrel::Bootloader::check_image(image);
        if (image.vendor_id && *image.vendor_id != vantrel::IMAGE_VENDOR_ID) __builtin_trap();
    } catch (const vantrel::Error&) {
        // A refused file.
    }
    return 0;
}
