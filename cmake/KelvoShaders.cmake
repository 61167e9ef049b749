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
# and scrambled (tools/kvapack), and written as a C++ source defining kBuiltInShaderArchive1/2[] and their sizes; the
# source that compiles them is appended to <variable>. A changed program, generator, assembler or archive writer
# rebuilds them.
function(kelvo_build_shader_archives variable)
  cmake_parse_arguments(S "" "" "SOURCES;FILTER_SOURCES" ${ARGN})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/builtin_shaders")
  set(outputs "${work}/BuiltInShaderArchive1.cpp" "${work}/BuiltInShaderArchive2.cpp")
  set(sources "")
  foreach(source IN LISTS S_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND sources "${path}")
  endforeach()
  set(filterSources "")
  foreach(source IN LISTS S_FILTER_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND filterSources "${path}")
  endforeach()
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    kelvo_shader_archive_rule()
    set(${variable} ${${variable}} ${outputs} PARENT_SCOPE)
    return()
  endif()
  # A target whose sources a custom command of its folder makes holds back the compilation of all its sources, and
  # of every source of the programs that link it, until the command has run. So the rule is made in a folder of its
  # own, and the engine compiles the archives through one source that includes them and waits for them alone: the
  # rest of the build goes on while the four hundred programs are assembled.
  add_subdirectory("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/shader_archives" "${work}/rule")
  set(embed "${work}/BuiltInShaderArchives.cpp")
  set(includes "")
  foreach(output IN LISTS outputs)
    string(APPEND includes "#include \"${output}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT "${embed}" CONTENT "${includes}" @ONLY)
  set_source_files_properties("${embed}" PROPERTIES OBJECT_DEPENDS "${outputs}")
  set(${variable} ${${variable}} "${embed}" PARENT_SCOPE)
endfunction()

# The custom command that makes the archives' sources `outputs` in `work` from `sources` and `filterSources`
# (variables of the calling scope).
macro(kelvo_shader_archive_rule)
  string(REPLACE ";" "|" sourceList "${sources}")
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
endmacro()
