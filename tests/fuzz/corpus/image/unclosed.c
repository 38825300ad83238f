const uint8_t firmware_info[] = {69, 37, 96, 7, 1};
const uint8_t firmware_image[] = {
0x10,
