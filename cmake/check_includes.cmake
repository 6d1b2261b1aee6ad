# The dependency rule, checked over the sources: each folder includes headers
# of the folders below it only, and only platform/ (and the launcher, a host
# program) include POSIX headers. Run as a test:
#   cmake -DSOURCE_DIR=<tree> -P cmake/check_includes.cmake
# Prints every include against the rule and fails when there is one.
set(allowed_platform platform)
set(allowed_core core platform)
set(allowed_screen screen core platform)
set(allowed_worker worker screen core platform)
set(allowed_add add worker screen core platform)
set(allowed_extract extract worker screen core platform)
# The launcher's folders, each under the rule of launcher/CMakeLists.txt (an
# include of "launcher/X/..." counts as one of folder launcher/X).
set(workers extract worker screen core platform)
set(allowed_launcher/say launcher/say)
set(allowed_launcher/run launcher/run core platform)
set(allowed_launcher/archive launcher/archive launcher/say core platform)
set(allowed_launcher/names launcher/names launcher/run launcher/archive launcher/say core
    platform)
set(allowed_launcher/view launcher/view launcher/run launcher/archive launcher/say core
    platform)
set(allowed_launcher/cli launcher/cli launcher/names launcher/view launcher/run
    launcher/archive launcher/say ${workers})
set(allowed_launcher/manager launcher/manager launcher/cli launcher/names launcher/view
    launcher/run launcher/archive launcher/say ${workers})
set(launcher_folders launcher/say launcher/run launcher/archive launcher/names launcher/view
    launcher/cli launcher/manager)
# The mox program's main (in cli/, outside its library) starts the manager too.
set(program_main launcher/cli/main.cpp)
# Folders of the workers that must stay off POSIX (the host layer is theirs).
set(host_free core screen worker add extract)
set(posix_headers unistd.h fcntl.h poll.h signal.h dirent.h termios.h pthread.h dlfcn.h
    spawn.h fnmatch.h glob.h pwd.h grp.h sched.h semaphore.h langinfo.h)

set(violations 0)
# Every source of launcher/ lies in one of its folders.
file(GLOB_RECURSE launcher_sources ${SOURCE_DIR}/launcher/*.h ${SOURCE_DIR}/launcher/*.cpp)
foreach(source ${launcher_sources})
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
  string(REGEX MATCH "^launcher/[a-z_]+/" in_folder ${shown})
  string(REGEX REPLACE "/$" "" in_folder "${in_folder}")
  list(FIND launcher_folders "${in_folder}" known)
  if(known EQUAL -1)
    message("${shown}: outside the launcher's folders (${launcher_folders})")
    math(EXPR violations "${violations} + 1")
  endif()
endforeach()

foreach(folder platform core screen worker add extract ${launcher_folders})
  file(GLOB_RECURSE sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
    foreach(line ${lines})
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]*)\"")
        set(path ${CMAKE_MATCH_1})
        if(path MATCHES "\\.\\.")
          message("${shown}: \"${path}\" climbs out of its folder")
          math(EXPR violations "${violations} + 1")
        elseif(path MATCHES "^(launcher/[a-z_]+|[a-z_]+)/")
          set(target ${CMAKE_MATCH_1})
          list(FIND allowed_${folder} ${target} found)
          if(shown STREQUAL program_main AND target STREQUAL "launcher/manager")
            set(found 0)
          endif()
          if(found EQUAL -1)
            message("${shown}: includes \"${path}\", but ${folder}/ may include only: "
                    "${allowed_${folder}}")
            math(EXPR violations "${violations} + 1")
          endif()
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]*)>")
        set(path ${CMAKE_MATCH_1})
        list(FIND host_free ${folder} is_host_free)
        list(FIND posix_headers ${path} is_posix)
        if(is_host_free GREATER -1 AND (is_posix GREATER -1 OR path MATCHES "^(sys|arpa|netinet)/"))
          message("${shown}: includes <${path}>: only platform/ speaks to the host")
          math(EXPR violations "${violations} + 1")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the dependency rule")
endif()
message("the dependency rule holds")
