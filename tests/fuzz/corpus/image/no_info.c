/* no identification */
const uint8_t firmware_image[] = {
0x01, 0x02,
0x03, 0x04 };
