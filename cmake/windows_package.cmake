# The Windows package, a zip (cpack in the build directory): the programs, our CP2112 DLLs, the virtual
# board's DLL, the scenarios and README-Windows.txt, to unpack anywhere. The bridge maker's DLLs go in
# Libraries\Windows\x64 beside the programs, which the package has ready with a note.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vboard/scenarios/ DESTINATION scenarios FILES_MATCHING PATTERN "*.json")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README-Windows.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/Libraries-README.txt DESTINATION Libraries/Windows/x64
        RENAME README.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME windows-x64)
# The zip's name, kept apart: including CPack leaves CPACK_PACKAGE_FILE_NAME set to the source package's.
set(VANTREL_WINDOWS_ZIP vantrel-${PROJECT_VERSION}-windows-x64)
set(CPACK_PACKAGE_FILE_NAME ${VANTREL_WINDOWS_ZIP})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
