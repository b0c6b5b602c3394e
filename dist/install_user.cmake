# Runs at install time, before anything is copied: picks the user the suite runs as and refuses what
# would let that user become root.
cmake_policy(VERSION 3.25)
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# cmake --install ends by writing its list of installed files into the build folder; an installer who
# may not write there would get a whole tree and a failure. Refused before anything is laid out.
if(DEFINED ZT_BUILD_DIR)
  set(manifest "${ZT_BUILD_DIR}/install_manifest.txt")
  execute_process(COMMAND sh -c "test -w \"$1\" && { test ! -e \"$2\" || test -w \"$2\"; }" sh
                          "${ZT_BUILD_DIR}" "${manifest}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    execute_process(COMMAND id -un OUTPUT_VARIABLE me OUTPUT_STRIP_TRAILING_WHITESPACE)
    message(FATAL_ERROR "${me} cannot write ${manifest}, where cmake --install records what it installed: "
                        "build as the user who installs (or install as the user who built)")
  endif()
endif()

# systemd takes no quote or backslash in the path of a command it starts (ExecStart=), and no line of
# a unit can hold a control character: from such a folder the unit could never start the suite.
set(unit_unsafe "\"'\\")
foreach(code RANGE 1 31)
  string(ASCII ${code} c)
  string(APPEND unit_unsafe "${c}")
endforeach()
string(ASCII 127 c)
string(APPEND unit_unsafe "${c}")
if(CMAKE_INSTALL_PREFIX MATCHES "[${unit_unsafe}]")
  message(FATAL_ERROR "The installation folder '${CMAKE_INSTALL_PREFIX}' holds a quote, a backslash or a "
                      "control character, which systemd does not take in the path of the program its unit "
                      "starts: install into a folder without them, such as /opt/zeltra")
endif()

# The unit runs the suite as ZT_SERVICE_USER, by default the installing user. Root has to name it: an
# unnamed one would silently run everything as root.
execute_process(COMMAND id -un OUTPUT_VARIABLE installer OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ZT_SERVICE_USER "$ENV{ZT_SERVICE_USER}")
if(ZT_SERVICE_USER STREQUAL "")
  if(installer STREQUAL "root")
    message(FATAL_ERROR "ZT_SERVICE_USER is not set: an install by root must name the user the suite "
                        "runs as (ZT_SERVICE_USER=zeltra), or ZT_SERVICE_USER=root to run it as root")
  endif()
  set(ZT_SERVICE_USER "${installer}")
endif()
if(NOT ZT_SERVICE_USER MATCHES "^[A-Za-z_][A-Za-z0-9_.-]*[$]?$")
  message(FATAL_ERROR "ZT_SERVICE_USER '${ZT_SERVICE_USER}' is not a user name")
endif()
if(ZT_SERVICE_USER STREQUAL "root")
  message(WARNING "ZT_SERVICE_USER=root: the suite runs as root, though it needs no privilege")
endif()

# Another user of this machine gets only what the suite writes; root keeps what root runs or loads.
# A staged install (packaging) only writes the name.
set(give_away FALSE)
set(as_user "")
if("$ENV{DESTDIR}" STREQUAL "" AND NOT ZT_SERVICE_USER STREQUAL installer)
  if(NOT installer STREQUAL "root")
    message(FATAL_ERROR "ZT_SERVICE_USER: naming another user than '${installer}' needs root")
  endif()
  execute_process(COMMAND id -g "${ZT_SERVICE_USER}" RESULT_VARIABLE rc OUTPUT_VARIABLE service_group
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ZT_SERVICE_USER: there is no user '${ZT_SERVICE_USER}' on this machine")
  endif()
  set(give_away TRUE)
  # What root writes into the user's folders it writes as the user, so a link planted there reaches
  # nothing the user could not reach anyway.
  set(as_user setpriv "--reuid=${ZT_SERVICE_USER}" "--regid=${service_group}" --init-groups --)
endif()

# Whoever may write a folder on the way to the installation can swap what root installs there for
# their own programs, which root then runs (setup-database, the unit's commands). A sticky folder such
# as /tmp lets others remove nothing of root's, so it counts as root's.
function(refuse_parents_others_may_write path)
  # The real path of the part that exists, then the rest: links on the way lead where root will write.
  set(existing "${path}")
  set(rest "")
  while(NOT EXISTS "${existing}")
    get_filename_component(name "${existing}" NAME)
    get_filename_component(existing "${existing}" DIRECTORY)
    set(rest "/${name}${rest}")
  endwhile()
  file(REAL_PATH "${existing}" real)
  string(REGEX REPLACE "/$" "" real "${real}")
  set(real "${real}${rest}")
  foreach(start "${path}" "${real}")
    set(p "${start}")
    while(TRUE)
      if(EXISTS "${p}" AND NOT IS_SYMLINK "${p}")
        execute_process(COMMAND stat -c "%u;%f;%U;%A" "${p}" OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(GET info 0 uid)
        list(GET info 1 mode)
        math(EXPR others_write "0x${mode} & 0x12")
        math(EXPR sticky "0x${mode} & 0x200")
        if(NOT uid EQUAL 0 OR (NOT others_write EQUAL 0 AND (sticky EQUAL 0 OR p STREQUAL real)))
          list(GET info 2 owner)
          list(GET info 3 perms)
          message(FATAL_ERROR "${p} (${owner}, ${perms}) may be written by others than root, who could "
                              "then replace what root installs into ${path} and later runs. Install into "
                              "a folder whose parents only root may write, such as /opt/zeltra")
        endif()
      endif()
      get_filename_component(parent "${p}" DIRECTORY)
      if(parent STREQUAL p OR parent STREQUAL "")
        break()
      endif()
      set(p "${parent}")
    endwhile()
  endforeach()
endfunction()

# Root copies the programs into the installation folder: one that another user owns (as an earlier
# install left it) may hold links that would take those copies anywhere. Root makes a missing one
# itself right after the check, so that nobody else can make it first.
if("$ENV{DESTDIR}" STREQUAL "" AND installer STREQUAL "root")
  refuse_parents_others_may_write("${root}")
  file(MAKE_DIRECTORY "${root}")
  execute_process(COMMAND stat -c %U "${root}" OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT owner STREQUAL "root")
    message(FATAL_ERROR "${root} belongs to ${owner}: an install by root needs an installation folder "
                        "that root owns, so that the service user cannot replace what root runs. Check "
                        "that nothing in it links elsewhere, give it to root (chown -R root: ${root}) "
                        "and install again")
  endif()
endif()

# The user of an earlier install, when this one names another: config/ tells (install_settings.cmake
# then hands over everything that user owned).
set(previous_user "")
if("$ENV{DESTDIR}" STREQUAL "" AND installer STREQUAL "root" AND IS_DIRECTORY "${root}/config"
   AND NOT IS_SYMLINK "${root}/config")
  execute_process(COMMAND stat -c "%u;%U" "${root}/config" OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(GET info 0 previous_uid)
  execute_process(COMMAND id -u "${ZT_SERVICE_USER}" OUTPUT_VARIABLE service_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT previous_uid STREQUAL service_uid)
    list(GET info 1 previous_user)
  endif()
endif()
