# Our own code compiles with a wide set of warnings. Third-party headers come in as SYSTEM
# includes. Turning the warnings into errors is a developer's setting (the dev and asan presets,
# and so CI): a packager's newer compiler finds new warnings, and those must not break a release
# build.
option(VAELMOOR_WARNINGS_AS_ERRORS "Treat compiler warnings in the project's own code as errors" OFF)
set(vm_warnings_as_errors "")
if(VAELMOOR_WARNINGS_AS_ERRORS)
  set(vm_warnings_as_errors -Werror)
endif()
add_compile_options(
  -Wall -Wextra -Wpedantic ${vm_warnings_as_errors}
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough)
