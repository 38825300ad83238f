# Installs the build tree into a fresh prefix, builds a consumer project against it through
# find_package(vantrel CONFIG) and through pkg-config, and runs both builds on the virtual board
# with the installed libraries and scenario.
#
# In: BUILD_DIR, SOURCE_DIR (the consumer project), WORK_DIR, GENERATOR, CXX, CXX_FLAGS.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd}\nfailed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed tree: the pieces a user and a program look for.
include(GNUInstallDirs)
foreach(path bin/fourpair_watch_meter bin/fourpair_watch bin/twopair_watch bin/fourpair_host bin/twopair_host
             bin/px881x_bootloader bin/cp2112_survey bin/TestAll
             ${CMAKE_INSTALL_LIBDIR}/libvantrel.a ${CMAKE_INSTALL_LIBDIR}/libslabhiddevice.so.1.0
             ${CMAKE_INSTALL_LIBDIR}/libslabhidtosmbus.so.1.0 ${CMAKE_INSTALL_LIBDIR}/libvantrel_vboard_hidapi.so
             ${CMAKE_INSTALL_LIBDIR}/cmake/vantrel/vantrelConfig.cmake ${CMAKE_INSTALL_LIBDIR}/pkgconfig/vantrel.pc
             include/vantrel/vantrel.hpp include/vantrel/snapshot.hpp include/vantrel/version.hpp include/vantrel/i2c_drivers/usb/umft260ev1.hpp
             lib/udev/rules.d/70-vantrel.rules share/vantrel/scenarios/demo_ft260.json)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
foreach(internal defs_build.hpp field_cache.hpp pse_decode.hpp routines_poll.hpp)
  if(EXISTS ${prefix}/include/vantrel/${internal})
    message(FATAL_ERROR "internal header installed: ${internal}")
  endif()
endforeach()

# The installed programs find the installed CP2112 libraries on their own.
run(${prefix}/bin/px881x_bootloader --version)
if(NOT out MATCHES "^px881x_bootloader [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  message(FATAL_ERROR "px881x_bootloader --version printed:\n${out}")
endif()

# An installed program loads the CP2112 libraries installed beside it, under whatever prefix: the
# survey on the virtual board's CP2112, reached through the installed hidapi library and scenario.
unset(ENV{VANTREL_SLAB_DIR})
set(ENV{VANTREL_HIDAPI} ${prefix}/${CMAKE_INSTALL_LIBDIR}/libvantrel_vboard_hidapi.so)
set(ENV{VANTREL_VBOARD} ${prefix}/share/vantrel/scenarios/demo_cp2112.json)
run(${prefix}/bin/cp2112_survey)
if(NOT out MATCHES "CP0001:  VID 0x10c4  PID 0x8cbf  INDEX 0   QUADS 0x20 0x21")
  message(FATAL_ERROR "cp2112_survey printed:\n${out}")
endif()

# Through the CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)

# Through pkg-config alone, with the compiler on the command line as a Makefile would have it.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig)
run(pkg-config --cflags vantrel)
separate_arguments(cflags UNIX_COMMAND "${out}")
run(pkg-config --libs vantrel)
separate_arguments(libs UNIX_COMMAND "${out}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} ${extra} -I${SOURCE_DIR}/poison ${cflags} ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer_pkgconfig ${libs})

# Both programs on the virtual board, reached through the installed hidapi library. A program of
# the user's own lives outside the prefix, and the prefix is not the one the library was configured
# with: the CMake package and the pkg-config file give the program the prefix's library directory,
# where it finds our CP2112 libraries.
unset(ENV{VANTREL_SLAB_DIR})
set(ENV{VANTREL_VBOARD} ${prefix}/share/vantrel/scenarios/demo_cp2112.json)
set(consumers ${WORK_DIR}/cmake/consumer_cmake ${WORK_DIR}/consumer_pkgconfig)
foreach(program ${consumers})
  run(${program})
  if(NOT out MATCHES "^vantrel [0-9.]+\nPORT_MODE 0x12, AUTO = 3\nfirmware 0x25\n$")
    message(FATAL_ERROR "${program} on the CP2112 printed:\n${out}")
  endif()
endforeach()

# Without our CP2112 libraries get_bus still offers the FT260.
file(MAKE_DIRECTORY ${WORK_DIR}/no_slab)
set(ENV{VANTREL_SLAB_DIR} ${WORK_DIR}/no_slab)
set(ENV{VANTREL_VBOARD} ${prefix}/share/vantrel/scenarios/demo_ft260.json)
foreach(program ${consumers})
  run(${program})
  if(NOT out MATCHES "^vantrel [0-9.]+\nPORT_MODE 0x12, AUTO = 3\nfirmware 0x25\n$")
    message(FATAL_ERROR "${program} on the FT260 without the CP2112 libraries printed:\n${out}")
  endif()
endforeach()

# Neither the installed tree nor the user's programs search the working directory for libraries.
include(${CMAKE_CURRENT_LIST_DIR}/runpath.cmake)
vantrel_check_runpath(${prefix}/bin ${prefix}/${CMAKE_INSTALL_LIBDIR} ${consumers})
