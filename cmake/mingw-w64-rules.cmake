# Loaded by cmake/mingw-w64.cmake after CMake's Windows-GNU platform rules, which prefer import
# libraries: libz.dll.a beside libz.a would make the .exe depend on zlib1.dll.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)
