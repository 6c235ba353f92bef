/*
 * Searches the process's memory map line by line and stops at the first line containing the name.
 */
#include "MappedLibrary.hpp"

#include <fstream>
#include <string>

namespace tilemint::test {

bool IsLibraryMapped(std::string_view name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos) return true;
    return false;
}

}  // namespace tilemint::test
