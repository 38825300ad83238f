# The test folders the Windows build runs under wine: the unit suites of the library and the virtual
# board, the bridges' suites and their faults (their rig library and the virtual board's DLL loaded
# through the dynamic-library seam), and the suites that start the command line and the bootloader.
# Their POSIX-only cases (a pseudo-terminal, Ctrl+C as a signal, /dev/full) are in *_posix.cpp.
# Not here: i2cdev, install, python and serve belong to Linux (the kernel's adapters, the installed
# tree, the Python module, the HTTP server); programs drives the monitors on a pseudo-terminal and
# with Ctrl+C as SIGINT, still POSIX only. windows/ drives every program end to end under wine.
set(VANTREL_WINDOWS_TEST_DIRS "bootloader|cli|cp2112|defs|demotion|driver|faults|ft260|i2c|platform|pse|routines|support|vboard|windows")
