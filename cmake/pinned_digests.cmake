# A release build carries a SHA-256 for every toolchain archive the tool may download; an empty one makes
# that download fail on users' machines. scripts/pin-toolchains fills the table. Included by the top-level
# CMakeLists.txt, and runnable alone for its test:
#   cmake -DOSTREL_VERSION=1.0.0 -DDIGEST_TABLE=<toolchain.cpp> -P cmake/pinned_digests.cmake
function(ostrel_check_pinned_digests version table)
  if(version STREQUAL "dev")
    return()
  endif()
  file(STRINGS "${table}" unpinned REGEX "^ *{\"[^\"]+\", \"\"},")
  if(unpinned)
    list(LENGTH unpinned count)
    set(names "")
    foreach(line IN LISTS unpinned)
      string(REGEX REPLACE "^ *{\"([^\"]+)\".*" "\\1" name "${line}")
      string(APPEND names "\n  ${name}")
    endforeach()
    message(WARNING "release ${version}: ${count} toolchain archives have no pinned SHA-256 in ${table}, so the "
                    "tool will refuse to download them:${names}\nRun scripts/pin-toolchains on a networked machine "
                    "and commit the table before building the release.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  ostrel_check_pinned_digests("${OSTREL_VERSION}" "${DIGEST_TABLE}")
endif()
