// The config file as outside input. The first byte picks one of two runs:
// - even: the remaining bytes are the file behind loadFromConfig(). The only outcomes are
//   properties set, a json_parser_error with no property changed, or a property's own
//   std::invalid_argument;
// - odd: the remaining bytes are texts for the string properties; whenever writeToConfig()
//   succeeds, loading the file gives every text back unchanged, and whenever it fails the
//   previous file is still there byte for byte, with nothing left beside it.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include <nb/nb.hpp>

namespace {

namespace fs = std::filesystem;
using boost::property_tree::json_parser_error;

class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

// Keys of the string properties whose texts are fuzzed. "a.b" is written nested below "a"
// and read back from there; "a" and "a.b" together are representable only while "a" is
// empty. The last key needs escapes of its own.
const char* const kTextKeys[] = {"a", "a.b", "b", "text", "k/\"\\"};

struct Fixture {
    Fixture() {
        std::cout.rdbuf(&quiet);  // the application's progress lines only slow runs down
        // Memory-backed when possible: every write ends with an fsync.
        const fs::path base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string pattern = (base / "nb_fuzz_config_XXXXXX").string();
        dir = mkdtemp(pattern.data());
        path = dir + "/settings.json";

        auto root = std::make_unique<nb::NodeBase>();
        for (const char* key : kTextKeys) {
            auto property = std::make_unique<nb::Property<std::string>>("default");
            texts.push_back(property.get());
            root->addProperty(key, std::move(property));
        }
        root->addProperty("n", std::make_unique<nb::Property<int>>(7));
        root->addProperty("x", std::make_unique<nb::Property<double>>(1.5));
        root->addProperty("flag", std::make_unique<nb::Property<bool>>(true));
        app = std::make_unique<nb::Application>(0, nullptr, std::move(root));
        app->setConfigFile(path);
    }

    std::vector<std::string> allTexts() const {
        std::vector<std::string> result;
        for (const auto& [key, property] : app->rootNode()->properties())
            result.push_back(property->valueBase()->toString());
        return result;
    }
    void resetAll() {
        for (auto& [key, property] : app->rootNode()->properties())
            property->resetToDefault();
    }
    std::size_t entriesInDir() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    NullBuffer quiet;
    std::string dir;
    std::string path;
    std::vector<nb::Property<std::string>*> texts;
    std::unique_ptr<nb::Application> app;
    std::optional<std::string> previous;  // what the file holds before a write, if it exists
};

Fixture& fixture() {
    // Lives for the whole run; only its scratch directory is removed at exit.
    static Fixture* instance = [] {
        auto* created = new Fixture;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fixture().dir, ec);
        });
        return created;
    }();
    return *instance;
}

void loadArbitraryFile(Fixture& f, const std::uint8_t* data, std::size_t size) {
    writeFile(f.path, reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> before = f.allTexts();
    try {
        f.app->loadFromConfig();
    } catch (const json_parser_error&) {
        if (f.allTexts() != before)
            __builtin_trap();  // the whole file is parsed before anything is set
    } catch (const std::invalid_argument&) {
        // A text that the int, double or bool property does not take.
    }
    f.resetAll();
    f.previous = readFile(f.path);
}

void roundTrip(Fixture& f, const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::string> written;
    for (auto* property : f.texts) {
        written.push_back(provider.ConsumeRandomLengthString(256));
        property->set(written.back());
    }
    try {
        f.app->writeToConfig();
    } catch (const json_parser_error&) {
        // Refused: the previous file (if any) is whole and no temporary file is left.
        if (f.entriesInDir() != (f.previous ? 1u : 0u))
            __builtin_trap();
        if (f.previous && readFile(f.path) != *f.previous)
            __builtin_trap();
        f.resetAll();
        return;
    }
    f.previous = readFile(f.path);
    for (auto* property : f.texts)
        property->set("\x01 unset");
    f.app->loadFromConfig();  // a file the library wrote must load: nothing is caught here
    for (std::size_t i = 0; i < f.texts.size(); ++i) {
        if (f.texts[i]->get() != written[i])
            __builtin_trap();
    }
    f.resetAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    Fixture& f = fixture();
    if (data[0] % 2 == 0)
        loadArbitraryFile(f, data + 1, size - 1);
    else
        roundTrip(f, data + 1, size - 1);
    return 0;
}
