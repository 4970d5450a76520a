/*
 * Reads the file as raw bytes and leaves parsing to USBSpecs::decode; a failed open or read gives
 * an empty table.
 */
#include "USBSpecsFile.hpp"

#include <fstream>
#include <sstream>

namespace roomtrace::USBSpecsFile {

USBSpecs load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return {};
    return USBSpecs::decode(content.str());
}

}  // namespace roomtrace::USBSpecsFile
