// A fuzz target without libFuzzer: its entry point runs once on every input named, a folder standing for
// every file in it, in name order. The build that has g++ only links each target with this, so every
// target's seed corpus runs as a test there; a broken promise aborts with the seed's name already printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& named, std::vector<fs::path>& inputs) {
    std::error_code ec;
    if (!fs::is_directory(named, ec)) {
        if (!fs::is_regular_file(named, ec)) {
            std::fprintf(stderr, "no such input file or folder: %s\n", named.c_str());
            return false;
        }
        inputs.push_back(named);
        return true;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(named, ec))
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    if (ec || files.empty()) {
        // An empty or unreadable seed folder would pass without testing anything.
        std::fprintf(stderr, "no inputs in %s%s%s\n", named.c_str(), ec ? ": " : "",
                     ec ? ec.message().c_str() : "");
        return false;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE|FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i)
        if (!collect(argv[i], inputs)) return 1;
    for (const auto& input : inputs) {
        std::ifstream file(input, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (file.bad()) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        // A buffer of exactly the input's size, as libFuzzer passes it, so that AddressSanitizer catches a
        // read past its end.
        const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), data.get());
        std::fprintf(stderr, "%s (%zu bytes)\n", input.c_str(), bytes.size());
        std::fflush(stderr);
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs passed\n", inputs.size());
    return 0;
}
