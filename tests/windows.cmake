# The test folders the Windows build runs under wine: the unit suites of the library and the virtual
# board. (i2cdev, install, python and serve belong to Linux: the kernel's adapters, the installed tree,
# the Python module and the HTTP server.) windows/ drives the programs end to end under wine.
set(VANTREL_WINDOWS_TEST_DIRS "bootloader|cli|defs|demotion|driver|i2c|platform|pse|routines|support|vboard|windows")
