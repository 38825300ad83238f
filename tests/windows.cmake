# The test folders the Windows build runs under wine: the unit suites of the library and the virtual
# board, and the suites that start the command line and the bootloader (their POSIX-only cases are in
# *_posix.cpp). Not here: i2cdev, install, python and serve belong to Linux (the kernel's adapters, the
# installed tree, the Python module, the HTTP server); programs drives the monitors on a pseudo-terminal
# and with Ctrl+C as SIGINT, and cp2112, ft260 and faults load their bridge models through dlopen, both
# still POSIX only. windows/ drives every program end to end under wine.
set(VANTREL_WINDOWS_TEST_DIRS "bootloader|cli|defs|demotion|driver|i2c|platform|pse|routines|support|vboard|windows")
