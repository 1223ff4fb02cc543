# The layout of the product web host: where each published file and page lies below the host's
# root, kept in product_site.json because the page's build (frontend/src/host.js) reads the same
# file. Each key becomes VAELMOOR_SITE_<KEY> for cmake/product.h.in.
set(vm_site_file ${CMAKE_CURRENT_LIST_DIR}/product_site.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vm_site_file})
file(READ ${vm_site_file} vm_site_json)
string(JSON vm_site_keys LENGTH "${vm_site_json}")
math(EXPR vm_site_last "${vm_site_keys} - 1")
foreach(index RANGE ${vm_site_last})
  string(JSON key MEMBER "${vm_site_json}" ${index})
  string(JSON value GET "${vm_site_json}" ${key})
  string(TOUPPER "${key}" key)
  set(VAELMOOR_SITE_${key} "${value}")
endforeach()
