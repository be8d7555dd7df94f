# add_efi_image(NAME ENTRY <symbol> SOURCES <files...> [OUTPUT_DIR <dir>] [INCLUDES <dirs...>])
#
# Compiles the sources with clang for x86_64-unknown-windows under the freestanding rules and links
# them with lld-link into <OUTPUT_DIR>/<NAME>.efi (default build/efi): PE32+, subsystem 11 (EFI
# boot service driver), base relocations kept, no import table, entry <symbol>. After linking, the
# image size and the deepest stack frame are reported, and a frame of 4 KiB or more fails the build.
if(VARSMM_BUILD_EFI)
  find_program(VARSMM_EFI_CXX NAMES clang++ clang++-14 REQUIRED)
  find_program(VARSMM_EFI_CC NAMES clang clang-14 REQUIRED)
  find_program(VARSMM_EFI_LINK NAMES lld-link lld-link-14 REQUIRED)
endif()

set(VARSMM_EFI_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -O2 -g0
  -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -mno-red-zone -mno-sse -mno-mmx -mno-80387 -mno-stack-arg-probe
  -fshort-wchar -fno-threadsafe-statics -fno-stack-protector -ftrivial-auto-var-init=pattern
  -Wall -Wextra -Werror -Wno-missing-field-initializers -Wglobal-constructors
  -Wframe-larger-than=4095 -fstack-usage)
set(VARSMM_EFI_ASM_FLAGS --target=x86_64-unknown-windows)

# efi_compile(<objects var> <usages var> OBJDIR <dir> SOURCES <files...> [INCLUDES <dirs>]
#             [DEPENDS <files>]): the compile half of add_efi_image.
function(efi_compile objects_var usages_var)
  cmake_parse_arguments(EFI "" "OBJDIR" "SOURCES;INCLUDES;DEPENDS" ${ARGN})
  file(MAKE_DIRECTORY ${EFI_OBJDIR})
  set(includes -I${PROJECT_SOURCE_DIR})
  foreach(dir IN LISTS EFI_INCLUDES)
    list(APPEND includes -I${dir})
  endforeach()
  set(objects)
  set(usages)
  foreach(src IN LISTS EFI_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${EFI_OBJDIR}/${objname}.obj)
    get_filename_component(ext ${abs} EXT)
    if(ext STREQUAL ".S")
      set(cmd ${VARSMM_EFI_CC} ${VARSMM_EFI_ASM_FLAGS} ${includes} -MD -MF ${obj}.d -c ${abs} -o ${obj})
    else()
      set(cmd ${VARSMM_EFI_CXX} ${VARSMM_EFI_FLAGS} ${includes} -MD -MF ${obj}.d -c ${abs} -o ${obj})
      list(APPEND usages ${EFI_OBJDIR}/${objname}.su)
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${cmd}
      DEPENDS ${abs} ${EFI_DEPENDS}
      DEPFILE ${obj}.d
      COMMENT "EFI ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${objects_var} ${objects} PARENT_SCOPE)
  set(${usages_var} ${usages} PARENT_SCOPE)
endfunction()

# add_efi_objects(NAME SOURCES <files...>): compiles driver sources under the image rules without
# linking them, for code whose image does not exist yet; the target fails on anything the
# freestanding build refuses.
function(add_efi_objects name)
  cmake_parse_arguments(EFI "" "" "SOURCES;INCLUDES;DEPENDS" ${ARGN})
  if(NOT VARSMM_BUILD_EFI)
    return()
  endif()
  efi_compile(objects usages OBJDIR ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi-objs
              SOURCES ${EFI_SOURCES} INCLUDES ${EFI_INCLUDES} DEPENDS ${EFI_DEPENDS})
  add_custom_target(${name} ALL DEPENDS ${objects})
endfunction()

function(add_efi_image name)
  cmake_parse_arguments(EFI "" "ENTRY;OUTPUT_DIR" "SOURCES;INCLUDES;DEPENDS" ${ARGN})
  if(NOT VARSMM_BUILD_EFI)
    return()
  endif()
  if(NOT EFI_OUTPUT_DIR)
    set(EFI_OUTPUT_DIR ${VARSMM_EFI_DIR})
  endif()
  efi_compile(objects usages OBJDIR ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi-objs
              SOURCES ${EFI_SOURCES} INCLUDES ${EFI_INCLUDES} DEPENDS ${EFI_DEPENDS})
  set(image ${EFI_OUTPUT_DIR}/${name}.efi)
  add_custom_command(OUTPUT ${image}
    COMMAND ${VARSMM_EFI_LINK} /nologo /subsystem:efi_boot_service_driver /entry:${EFI_ENTRY}
            /nodefaultlib /dynamicbase /fixed:no /opt:ref /debug:none /out:${image} ${objects}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} "-DUSAGES=${usages}"
            -P ${PROJECT_SOURCE_DIR}/cmake/ReportEfiImage.cmake
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/ReportEfiImage.cmake
    COMMENT "EFI link ${name}.efi"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_property(TARGET ${name} PROPERTY EFI_IMAGE ${image})
endfunction()
