# The layers as the build sees them. Each library publishes only its own headers, through an
# include directory of its own in the build tree (build/include/<target>/<folder>/<name>.hpp,
# links to src/<folder>/<name>.hpp), and no target has src/ on its include path. A source file
# therefore sees the headers of its own library and of the libraries it links (the layers below
# it), and an include of any other layer fails to compile. tests/layering checks both.
#
# The layers, each on those after its arrow:
#   core; codec → core; wire → codec; signing → core; delivery → core, signing; http → wire;
#   registry → http; fanout → delivery, registry; access → core; routes → fanout, access;
#   service → http; cli → core; client → cli, delivery; agent → cli, client, http, wire, signing;
#   send → cli, client, wire.
# wire holds the JSON shapes of the API (one writer and one reader each), so that the relay, the
# receiver agent and the send command share them without linking each other's code.
#
# relay_publish_headers(<target> <folder>): publishes the headers of src/<folder> (not those of
# its sub-folders, which are libraries of their own) as "<folder>/<name>.hpp" to <target> and to
# everything that links it. A header added to or removed from the folder re-runs the configure
# step.
function(relay_publish_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.hpp)
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# relay_keep_links(<target> <library>...): the configure step fails when <target> links a library
# of the project other than those named (other targets, such as Boost's, are not checked). Called
# after the target's links, it holds a library to the floor it is meant to stand on.
function(relay_keep_links target)
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(link MATCHES "^relay_" AND NOT link IN_LIST ARGN)
      message(FATAL_ERROR "${target} may link only ${ARGN} of the project's libraries, not ${link}")
    endif()
  endforeach()
endfunction()
