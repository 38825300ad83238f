# One source per platform for each seam: <name>_posix.cpp or <name>_linux.cpp outside Windows,
# <name>_windows.cpp on Windows, and <name>_none.cpp where a Linux-only part has nothing to reach
# (Windows). vantrel_platform_sources(<list variable> [LINUX_ONLY <file>...]) filters a list in place;
# LINUX_ONLY names the further sources (kernel interfaces) that only Linux builds.
function(vantrel_platform_sources var)
  cmake_parse_arguments(arg "" "" "LINUX_ONLY" ${ARGN})
  set(kept)
  foreach(src ${${var}})
    get_filename_component(name ${src} NAME)
    if(WIN32)
      if(name MATCHES "_(posix|linux)\\.cpp$" OR name IN_LIST arg_LINUX_ONLY)
        continue()
      endif()
    elseif(name MATCHES "_(windows|none)\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${src})
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
