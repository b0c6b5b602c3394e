# Runs at install time, before anything is copied: picks the user the suite runs as and refuses what
cmake_policy(VERSION 3.25)
# would let that user become root.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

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
  message(WARNING "ZT_SERVICE_USER=root: the suite runs as root, and ztprocess's stop signal then "
                  "reaches every process of a program's name on the machine")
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

# Root copies the programs into the installation folder: one that another user owns (as an earlier
# install left it) may hold links that would take those copies anywhere.
if("$ENV{DESTDIR}" STREQUAL "" AND installer STREQUAL "root" AND IS_DIRECTORY "${root}")
  execute_process(COMMAND stat -c %U "${root}" OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT owner STREQUAL "root")
    message(FATAL_ERROR "${root} belongs to ${owner}: an install by root needs an installation folder "
                        "that root owns, so that the service user cannot replace what root runs. Check "
                        "that nothing in it links elsewhere, give it to root (chown -R root: ${root}) "
                        "and install again")
  endif()
endif()
