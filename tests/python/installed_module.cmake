# The installed module under a prefix of its own finds our CP2112 libraries installed with it, with no
# LD_LIBRARY_PATH or VANTREL_SLAB_DIR: it opens the virtual board's CP2112 and the CP2112 library it
# loaded is the prefix's.
#
# In: BUILD_DIR, WORK_DIR, PYTHON, PY_DIR (the package's directory under the prefix), LIBDIR (the
# library directory under the prefix), SLAB_DIR (where the build put our CP2112 libraries), HIDAPI,
# SCENARIO.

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
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${prefix})
# Our CP2112 libraries where `cmake --install` puts them (their component also holds every program,
# which this test does not need built).
file(MAKE_DIRECTORY ${prefix}/${LIBDIR})
foreach(lib libslabhiddevice.so.1.0 libslabhidtosmbus.so.1.0)
  file(COPY ${SLAB_DIR}/${lib} DESTINATION ${prefix}/${LIBDIR})
endforeach()

unset(ENV{LD_LIBRARY_PATH})
unset(ENV{VANTREL_SLAB_DIR})
set(ENV{PYTHONPATH} ${prefix}/${PY_DIR})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(ENV{VANTREL_HIDAPI} ${HIDAPI})
set(ENV{VANTREL_VBOARD} ${SCENARIO})
set(script [=[
import vantrel
with vantrel.open(bridge="CP2112") as chip:
    print(chip.model, chip.bridge)
    print(vantrel._vantrel.__file__)
    with open("/proc/self/maps") as maps:
        print(sorted({line.split()[-1] for line in maps if "libslabhidtosmbus" in line}))
]=])
run(${PYTHON} -c "${script}")
string(REPLACE "\n" ";" lines "${out}")
list(GET lines 0 opened)
list(GET lines 1 module)
list(GET lines 2 loaded)
if(NOT opened STREQUAL "PX8814 BusCP2112")
  message(FATAL_ERROR "the installed module opened: ${out}")
endif()
if(NOT module MATCHES "^${prefix}/")
  message(FATAL_ERROR "the module was imported from ${module}, not the prefix ${prefix}")
endif()
if(NOT loaded STREQUAL "['${prefix}/${LIBDIR}/libslabhidtosmbus.so.1.0']")
  message(FATAL_ERROR "the CP2112 library loaded is not the prefix's: ${loaded}")
endif()
