# Sourced by the scripts that configure a build: with ccache installed, a build in a fresh directory
# or after a clean compiles only what changed. Sets `launcher` to the CMake options that use it.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # The test programs compile with a precompiled header; ccache caches such compilations only when
  # told to trust the header's definitions and time stamps.
  # Paths below the checkout are hashed relative to it, so another clone or worktree of the same
  # sources reuses the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd -P)}
  # With -g, ccache also hashes the working directory (it lands in the debug information), so a
  # sanitized build in another clone would compile everything again; these builds are for tests,
  # where the recorded directory does not matter.
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
