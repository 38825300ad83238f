const uint8_t firmware_image[] = {
0x02, 0b1010, 0o17, 255,

  7 , 0X1f
};
