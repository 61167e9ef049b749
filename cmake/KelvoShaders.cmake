# kelvo_assemble_shaders(<variable> SOURCES <file.asm>...)
# Assembles each shader with tools/shaderasm at build time (a shader the assembler or the device's validator refuses
# fails the build, naming file, line and column). For a source name.asm it writes name.pso (the bytecode) and
# name.cpp, which defines `const unsigned char kShader_<name>[]` and `const std::size_t kShader_<name>Size`, into
# the current binary folder's shaders/; the .cpp files are appended to <variable> for a target's sources.
function(kelvo_assemble_shaders variable)
  cmake_parse_arguments(S "" "" "SOURCES" ${ARGN})
  set(outputs ${${variable}})
  foreach(source IN LISTS S_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    get_filename_component(name "${source}" NAME_WE)
    string(MAKE_C_IDENTIFIER "${name}" symbol)
    set(pso "${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.pso")
    set(cpp "${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.cpp")
    add_custom_command(OUTPUT "${pso}" "${cpp}"
                       COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/shaders"
                       COMMAND $<TARGET_FILE:shaderasm> "${path}" -o "${pso}" --cpp "${cpp}" --symbol "kShader_${symbol}"
                       DEPENDS shaderasm "${path}"
                       COMMENT "Assembling shader ${name}" VERBATIM)
    list(APPEND outputs "${cpp}")
  endforeach()
  set(${variable} ${outputs} PARENT_SCOPE)
endfunction()

# kelvo_build_shader_archives(<variable> SOURCES <file.asm>... FILTER_SOURCES <file.asm>...)
# The engine's two built-in shader archives, carried in its data: archive 1 holds the 2D base programs written by
# tools/base_shaders and the SOURCES programs, archive 2 the filter programs (the FILTER_SOURCES and those that
# tools/filter_shaders writes) and the precompiled channel-mix programs behind their size table. At build time
# every program is assembled (tools/shaderasm), each archive packed with plain members, compressed as one block
# and scrambled (tools/kvapack), and written as a C++ source defining kBuiltInShaderArchive1/2[] and their sizes; the two sources are appended to <variable>. A changed program,
# generator, assembler or archive writer rebuilds them.
function(kelvo_build_shader_archives variable)
  cmake_parse_arguments(S "" "" "SOURCES;FILTER_SOURCES" ${ARGN})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/builtin_shaders")
  set(outputs "${work}/BuiltInShaderArchive1.cpp" "${work}/BuiltInShaderArchive2.cpp")
  set(sources "")
  foreach(source IN LISTS S_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND sources "${path}")
  endforeach()
  string(REPLACE ";" "|" sourceList "${sources}")
  set(filterSources "")
  foreach(source IN LISTS S_FILTER_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND filterSources "${path}")
  endforeach()
  string(REPLACE ";" "|" filterSourceList "${filterSources}")
  add_custom_command(OUTPUT ${outputs}
                     COMMAND "${CMAKE_COMMAND}" -DGENERATOR=$<TARGET_FILE:make_base_shaders>
                             -DFILTER_GENERATOR=$<TARGET_FILE:make_filter_shaders>
                             -DASSEMBLER=$<TARGET_FILE:shaderasm> -DPACKER=$<TARGET_FILE:kvapack>
                             "-DSOURCES=${sourceList}" "-DFILTER_SOURCES=${filterSourceList}" "-DWORK=${work}"
                             -P "${PROJECT_SOURCE_DIR}/cmake/BuildShaderArchives.cmake"
                     DEPENDS make_base_shaders make_filter_shaders shaderasm kvapack ${sources} ${filterSources}
                             "${PROJECT_SOURCE_DIR}/cmake/BuildShaderArchives.cmake"
                     COMMENT "Building the built-in shader archives" VERBATIM)
  set(${variable} ${${variable}} ${outputs} PARENT_SCOPE)
endfunction()
