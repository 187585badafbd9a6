# The C++ interface: include/OrvastrellSimConnect.hpp, header-only over the C
# header. OrvastrellSimConnect::cxx is the library and C++17, in the build
# tree (a subproject) and in the installed package.
add_library(OrvastrellSimConnect_cxx INTERFACE)
target_link_libraries(OrvastrellSimConnect_cxx INTERFACE OrvastrellSimConnect)
target_compile_features(OrvastrellSimConnect_cxx INTERFACE cxx_std_17)
set_target_properties(OrvastrellSimConnect_cxx PROPERTIES EXPORT_NAME cxx)
add_library(OrvastrellSimConnect::cxx ALIAS OrvastrellSimConnect_cxx)
install(TARGETS OrvastrellSimConnect_cxx EXPORT OrvastrellSimConnectTargets)
install(FILES ${PROJECT_SOURCE_DIR}/include/OrvastrellSimConnect.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
