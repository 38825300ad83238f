# The run-time search path (RUNPATH or RPATH) of our executables and shared libraries. An empty
# entry means the working directory to the dynamic loader, and a relative one is taken from it, so a
# library planted where the user runs a program would be loaded and run with the user's rights.
# Only absolute entries and entries from $ORIGIN (the file's own directory) are accepted.
#
# As a script: cmake -DDIRS=<dir;...> -DWORK_DIR=<dir> -DCXX=<compiler> -P runpath.cmake first shows
# that a planted empty and relative entry is caught, then checks every ELF file under DIRS.

# Sets `out_bad` to "file: entry" lines for the offending entries and `out_checked` to the number of
# dynamic ELF files seen among the files and under the directories given.
function(vantrel_runpath_faults out_bad out_checked)
  set(bad "")
  set(checked 0)
  foreach(dir ${ARGN})
    if(IS_DIRECTORY ${dir})
      file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/*)
    elseif(EXISTS ${dir})
      set(files ${dir})
    else()
      set(files "")
    endif()
    foreach(file ${files})
      if(IS_SYMLINK ${file})
        continue()
      endif()
      file(READ ${file} magic LIMIT 4 HEX)
      if(NOT magic STREQUAL "7f454c46")
        continue()
      endif()
      execute_process(COMMAND readelf -d ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_QUIET)
      if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Dynamic section")
        continue()  # an object file or a static program: nothing is loaded for it
      endif()
      math(EXPR checked "${checked} + 1")
      string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*" lines "${dynamic}")
      foreach(line ${lines})
        string(REGEX REPLACE "^[^[]*\\[(.*)\\][^]]*$" "\\1" path "${line}")
        string(REPLACE ":" ";" entries "${path}")
        # An empty path is one empty entry; `IN LISTS` keeps empty elements.
        if(path STREQUAL "")
          set(entries ";")
        endif()
        foreach(entry IN LISTS entries)
          if(NOT entry MATCHES "^(/|\\$ORIGIN(/|$)|\\$\\{ORIGIN\\}(/|$))")
            list(APPEND bad "${file}: '${entry}' in ${path}")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  set(${out_bad} "${bad}" PARENT_SCOPE)
  set(${out_checked} ${checked} PARENT_SCOPE)
endfunction()

# Fails the script when a file under the directories has an offending entry, or none was found.
function(vantrel_check_runpath)
  vantrel_runpath_faults(bad checked ${ARGN})
  if(checked EQUAL 0)
    message(FATAL_ERROR "no executable or shared library found in ${ARGN}")
  endif()
  if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "an empty or relative run-time search path entry would load libraries from the working "
                        "directory:\n  ${text}")
  endif()
  message(STATUS "run-time search paths of ${checked} files are absolute or $ORIGIN-based")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # The check must catch a planted fault before its pass means anything.
  set(planted ${WORK_DIR}/planted)
  file(REMOVE_RECURSE ${planted})
  file(MAKE_DIRECTORY ${planted})
  file(WRITE ${planted}/empty.cpp "int vantrel_planted() { return 0; }\n")
  set(cases "good|$ORIGIN:$ORIGIN/../lib:/usr/lib" "empty|$ORIGIN:$ORIGIN/../lib:" "relative|lib:$ORIGIN"
            "dot|/usr/lib:.")
  foreach(case ${cases})
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 runpath)
    file(MAKE_DIRECTORY ${planted}/${name})
    execute_process(COMMAND ${CXX} -shared -fPIC ${planted}/empty.cpp -o ${planted}/${name}/lib${name}.so
                            "-Wl,-rpath,${runpath}" -Wl,--enable-new-dtags RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot build the planted library ${name}: ${err}")
    endif()
    vantrel_runpath_faults(bad checked ${planted}/${name})
    if(NOT checked EQUAL 1)
      message(FATAL_ERROR "the planted library ${name} was not checked")
    endif()
    if(name STREQUAL "good" AND bad)
      message(FATAL_ERROR "a sound search path is refused: ${bad}")
    elseif(NOT name STREQUAL "good" AND NOT bad)
      message(FATAL_ERROR "the search path ${runpath} is not caught")
    endif()
  endforeach()
  vantrel_check_runpath(${DIRS})
endif()
